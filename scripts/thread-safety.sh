#!/usr/bin/env bash
# Clang's thread-safety analysis over every library source, syntax only: code that breaks a lock
# annotation (a guarded member used without its lock, a lock taken twice or never released)
# fails the run. The flags of each source (include paths, definitions, language level) come from
# the build folder's compile_commands.json. Called by scripts/test.sh.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KPS_BUILD_DIR:-$here/build}"
jobs="${KPS_JOBS:-$(nproc)}"
clang="${KPS_CLANGXX:-clang++}"

if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi

python3 - "$build/compile_commands.json" "$here" "$clang" "$jobs" <<'PY'
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

database, root, clang, jobs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
# Only the library's own sources: not tests, benchmarks, examples or the stand-in tools.
skipped = ("tests/", "bench/", "examples/", "platform/tools/", "build")
commands = {}
for entry in json.load(open(database, encoding="utf-8")):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    relative = os.path.relpath(path, root)
    if relative.startswith("..") or relative.startswith(skipped) or not path.endswith(".cpp"):
        continue
    words = entry.get("arguments") or shlex.split(entry["command"])
    flags = []
    it = iter(words[1:])
    for word in it:
        if word in ("-I", "-isystem", "-D"):
            flags += [word, next(it)]
        elif word.startswith(("-I", "-D", "-std=", "-isystem")):
            flags.append(word)
    commands[relative] = [clang, "-fsyntax-only", "-Wno-everything", "-Wthread-safety",
                          "-Werror", *flags, path]

def check(item):
    relative, command = item
    result = subprocess.run(command, capture_output=True, text=True)
    return relative, result.returncode, result.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for relative, code, errors in pool.map(check, sorted(commands.items())):
        if code != 0:
            failed += 1
            sys.stderr.write("== thread-safety: %s\n%s" % (relative, errors))
print("thread-safety analysis: %d sources, %d failed" % (len(commands), failed))
sys.exit(1 if failed or not commands else 0)
PY
