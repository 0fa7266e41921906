#!/usr/bin/env bash
# Builds the reliability driver and runs one of its modes (scripts/random-kill.sh and
# scripts/download-soak.sh call it): reliability-run.sh random-kill|download-soak <runs>.
# The build is the tests' (AddressSanitizer and UndefinedBehaviorSanitizer) in KPS_BUILD_DIR
# (default build-reliability), with KPS_JOBS parallel jobs (default 4). The driver removes what it
# made (its work folder, the content server, its children, their semaphore sets), also on Ctrl-C.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KPS_BUILD_DIR:-$here/build-reliability}"
mode="$1"
runs="$2"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$here" -B "$build" -DKPS_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "${KPS_JOBS:-4}" --target kps_reliability kps_reliability_child >/dev/null
# The programs run from a copy, so that a rebuild during a long run does not change them under it
# (the child finds the stand-in tools beside itself).
snapshot="$(mktemp -d "${TMPDIR:-/tmp}/kps-reliability-bin-XXXXXX")"
trap 'rm -rf "$snapshot"' EXIT
find "$build/lib" -maxdepth 1 -type f -perm -u+x ! -name '*.so*' -exec cp {} "$snapshot/" \;
# intercept_tls_get_addr=0: see scripts/test.sh (the leak checker's tracer would now and then
# crash at a child's exit).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:intercept_tls_get_addr=0}"
# The driver handles SIGINT/SIGTERM itself (kills its child, stops the server, removes its
# folder); the shell only passes them on and waits for it.
"$snapshot/kps_reliability" "$mode" "$runs" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM HUP
status=0
wait "$pid" || status=$?
if [[ $status -gt 128 ]] && kill -0 "$pid" 2>/dev/null; then
  wait "$pid" || status=$?
fi
exit "$status"
