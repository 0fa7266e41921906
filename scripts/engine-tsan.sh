#!/usr/bin/env bash
# Builds the suites labelled "engine" (the download engine's and the HTTP stream's) with
# ThreadSanitizer in a build folder of their own and runs them through CTest by that label; any
# report fails the run. Called by scripts/test.sh.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KPS_TSAN_BUILD_DIR:-$here/build-tsan}"
jobs="${KPS_JOBS:-$(nproc)}"

cmake -S "$here" -B "$build" -DKPS_SANITIZE=thread -DKPS_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >/dev/null
cmake --build "$build" -j "$jobs" --target kps_engine_tests

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir "$build" -L '^engine$' --output-on-failure -j "$jobs" --timeout 600
