#!/usr/bin/env bash
# Installation benchmark (not part of CI): installs BENCH_PACKAGES small packages (default 100)
# into one package set and prints the time per package, and the time of its database statements
# per package beside the same statements run by the sqlite3 tool.
#   BENCH_PACKAGES (default 100), BENCH_JOBS (build jobs, default 4: leaves cores for the run),
#   KPS_BUILD_DIR (default build-bench)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KPS_BUILD_DIR:-$here/build-bench}"
command -v sqlite3 >/dev/null || echo "note: sqlite3 is missing; its column stays empty" >&2

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKPS_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target kps_install_bench kps >/dev/null
"$build/lib/kps_install_bench" "${BENCH_PACKAGES:-100}"
