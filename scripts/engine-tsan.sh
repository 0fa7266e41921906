#!/usr/bin/env bash
# Builds the download engine's tests with ThreadSanitizer in a build folder of their own and runs
# each of them; any report fails the run. Called by scripts/test.sh.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KPS_TSAN_BUILD_DIR:-$here/build-tsan}"
jobs="${KPS_JOBS:-$(nproc)}"

cmake -S "$here" -B "$build" -DKPS_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target kps_engine_tests

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
status=0
for test in "$build"/test_download_engine_* "$build"/test_platform_HttpStream; do
  [ -x "$test" ] || continue
  echo "== ThreadSanitizer: $(basename "$test")"
  if ! "$test" --gtest_brief=1; then
    status=1
  fi
done
exit "$status"
