#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# every test through CTest, then every fuzz target briefly. Exits non-zero on any failure, sanitizer
# reports and fuzz crashes included.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

# install-deps.sh runs apt-get through sudo when this is not root, and only for missing packages.
scripts/install-deps.sh

# Every C and C++ source follows .clang-format (scripts/format-check.sh --fix formats them).
scripts/format-check.sh

build="${KPS_BUILD_DIR:-$here/build}"
jobs="${KPS_JOBS:-$(nproc)}"

cmake -S "$here" -B "$build" -DKPS_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build "$build" -j "$jobs"

# Clang's lock annotation check of the library sources (syntax only).
KPS_BUILD_DIR="$build" KPS_JOBS="$jobs" scripts/thread-safety.sh

# A sanitizer report ends the process with an error, which fails its test.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# The download engine's tests again under ThreadSanitizer, in a build of their own.
if [ "${KPS_SKIP_TSAN:-0}" != "1" ]; then
  KPS_TSAN_BUILD_DIR="${KPS_TSAN_BUILD_DIR:-$build-tsan}" scripts/engine-tsan.sh
fi

# Every fuzz target for a few seconds, in its clang build folder: keeps them building and finds
# shallow crashes (scripts/fuzz.sh runs them longer).
if [ "${KPS_SKIP_FUZZ:-0}" != "1" ]; then
  KPS_FUZZ_BUILD_DIR="${KPS_FUZZ_BUILD_DIR:-$build-fuzz}" scripts/fuzz.sh "${KPS_FUZZ_SECONDS:-10}"
fi
