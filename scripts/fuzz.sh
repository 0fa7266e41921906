#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang in a build folder of their own and runs each for
# the given time: scripts/fuzz.sh [seconds per target, default 60] [target names...]. Each run
# starts from the seed corpus fuzz/corpus/<target>/ (the inputs it finds go to a working corpus in
# the build folder, never into the repository). Exits non-zero when a target fails to build or
# finds a crash, a leak, a sanitizer report or a time-out; the failing input is kept as
# <build>/crashes/<target>-crash-... and its path printed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

seconds="${1:-60}"
shift || true
build="${KPS_FUZZ_BUILD_DIR:-$here/build-fuzz}"
jobs="${KPS_FUZZ_JOBS:-${KPS_JOBS:-$(nproc)}}"

cmake -S "$here" -B "$build" -DKPS_FUZZ=ON -DKPS_BUILD_TESTS=OFF -DKPS_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_all -j "$jobs"

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in "$here"/fuzz/*.cpp; do
    name="$(basename "$source" .cpp)"
    targets+=("$name")
  done
fi

# intercept_tls_get_addr=0: see scripts/test.sh.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

mkdir -p "$build/crashes"
failed=()
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  scratch="$build/tmp/$target"
  rm -rf "$scratch"
  mkdir -p "$work" "$scratch"
  echo "fuzz: $target for ${seconds}s"
  start=$(date +%s)
  # One process; a slow input counts as a failure after 25 s; memory capped at 2 GiB.
  if TMPDIR="$scratch" "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=25 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" \
      "$work" "$here/fuzz/corpus/$target" >"$build/tmp/$target.log" 2>&1; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/tmp/$target.log" | grep -o '[0-9]*$' || true)"
    echo "fuzz: $target passed: ${runs:-?} runs in $(( $(date +%s) - start ))s, corpus $(ls "$work" | wc -l) inputs"
  else
    echo "fuzz: $target FAILED; log $build/tmp/$target.log:"
    grep -E "ERROR|SUMMARY|Test unit written|runtime error|escaped|abort" "$build/tmp/$target.log" | head -20 || true
    failed+=("$target")
  fi
  rm -rf "$scratch"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets passed (${seconds}s each)"
