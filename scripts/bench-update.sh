#!/usr/bin/env bash
# Whole-update benchmark (not part of CI): kps_startWorkflow as a client runs it, against a shell
# script that fetches every asset with curl and places it with unzip and cp, both served by the
# loopback content server. Scenarios: a set of 20 packages and 300 MiB, one package of 10,000
# small files, and 1, 10 and 50 small packages; each as a fresh update and as a no-op. Prints
# the times, the ratios and where the library's time goes (bench/update/update_bench.py).
#   BENCH_ROUNDS [3]            rounds per scenario (medians)
#   BENCH_SEGMENT [1048576]     the validation data's segment size
#   BENCH_ONLY                  a comma-separated list of scenarios (large,files,small1,...)
#   BENCH_QUICK=1               small sizes and one round, to check the script end to end
#   BENCH_DISK_DIR [/var/tmp]   where the roots and the served files go
#   BENCH_JOBS [4], KPS_BUILD_DIR [build-bench]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KPS_BUILD_DIR:-$here/build-bench}"
jobs="${BENCH_JOBS:-4}"
"$here/scripts/install-deps.sh" --bench
for tool in curl unzip python3 cp; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

echo "building the library's drivers in $build (-j$jobs; the first build takes a few minutes)..."
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKPS_SANITIZE=OFF -DKPS_BUILD_TESTS=ON \
  >/dev/null
cmake --build "$build" -j "$jobs" \
  --target kps kps_reliability_child kps-demo-publisher kps_unzip_bench kps_test_tools >/dev/null

echo "machine: $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
args=(--build "$build" --source "$here" --rounds "${BENCH_ROUNDS:-3}"
      --segment "${BENCH_SEGMENT:-1048576}" --disk-dir "${BENCH_DISK_DIR:-/var/tmp}")
[ -n "${BENCH_ONLY:-}" ] && args+=(--only "$BENCH_ONLY")
if [ "${BENCH_QUICK:-0}" = 1 ]; then args+=(--quick --rounds 1); fi
exec python3 "$here/bench/update/update_bench.py" "${args[@]}"
