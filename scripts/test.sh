#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer (warnings
# are errors), and runs every test through CTest, then the engine's tests under ThreadSanitizer
# and every fuzz target briefly. Exits non-zero on any failure, sanitizer reports and fuzz crashes
# included.
#
# Each stage writes its whole output to a log in <build>/logs/ and prints one summary line; a
# stage that fails prints its log (for the tests: every failed test's output and CTest's summary)
# before the script stops.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

build="${KPS_BUILD_DIR:-$here/build}"
jobs="${KPS_JOBS:-$(nproc)}"
logs="$build/logs"
mkdir -p "$logs"

# stage <name> <summary command> <command...>: runs the command with its output in
# $logs/<name>.log; prints "<name>: ok (<s>s) <summary>" or the failure and the log.
stage() {
  local name="$1" summary="$2"
  shift 2
  local log="$logs/$name.log" start=$SECONDS
  if "$@" >"$log" 2>&1; then
    printf '%-14s ok (%ss) %s\n' "$name:" "$((SECONDS - start))" "$(eval "$summary" || true)"
  else
    local code=$?
    printf '%-14s FAILED (exit %s after %ss); %s:\n' "$name:" "$code" "$((SECONDS - start))" "$log"
    if [ "$name" = "tests" ] || [ "$name" = "tsan" ]; then
      # The progress lines of passed tests are left out; everything about a failure stays.
      grep -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' "$log" || true
    else
      cat "$log"
    fi
    exit "$code"
  fi
}

# install-deps.sh runs apt-get through sudo when this is not root, and only for missing packages.
stage deps 'echo "every package present or installed"' scripts/install-deps.sh

# Every C and C++ source follows .clang-format (scripts/format-check.sh --fix formats them).
stage format 'echo "every source formatted"' scripts/format-check.sh

stage configure 'echo "$build (ASan+UBSan, warnings are errors)"' \
  cmake -S "$here" -B "$build" -DKPS_SANITIZE=ON -DKPS_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
stage build 'echo "$(grep -c "warning:" "$logs/build.log" || true) warnings"' \
  cmake --build "$build" -j "$jobs"

# Clang's lock annotation check of the library sources (syntax only).
stage thread-safety 'tail -n 1 "$logs/thread-safety.log"' \
  env KPS_BUILD_DIR="$build" KPS_JOBS="$jobs" scripts/thread-safety.sh

# A sanitizer report ends the process with an error, which fails its test.
# intercept_tls_get_addr=0: this toolchain's __tls_get_addr interceptor now and then takes a
# dynamic TLS block of libkps.so for an old glibc header, and the leak checker's tracer then
# crashes at exit ("Tracer caught signal 11") in a process that has no leak. The blocks stay
# reachable through glibc's own tables, so leaks are still found.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
stage tests 'grep -E "tests passed|Total Test time" "$logs/tests.log" | tr -s " " | paste -sd ";"' \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

# The download engine's tests again under ThreadSanitizer, in a build of their own.
if [ "${KPS_SKIP_TSAN:-0}" != "1" ]; then
  stage tsan 'grep -E "tests passed" "$logs/tsan.log" | tr -s " "' \
    env KPS_TSAN_BUILD_DIR="${KPS_TSAN_BUILD_DIR:-$build-tsan}" KPS_JOBS="$jobs" \
    scripts/engine-tsan.sh
fi

# Every fuzz target for a few seconds, in its clang build folder: keeps them building and finds
# shallow crashes (scripts/fuzz.sh runs them longer).
if [ "${KPS_SKIP_FUZZ:-0}" != "1" ]; then
  stage fuzz 'tail -n 1 "$logs/fuzz.log" | sed "s/^fuzz: //"' \
    env KPS_FUZZ_BUILD_DIR="${KPS_FUZZ_BUILD_DIR:-$build-fuzz}" KPS_JOBS="$jobs" \
    scripts/fuzz.sh "${KPS_FUZZ_SECONDS:-10}"
fi
echo "all stages passed; logs in $logs"
