#!/usr/bin/env bash
# Download soak (not part of CI): SOAK_RUNS times (default 300) one package is installed afresh
# from the loopback content server by a real child process through kps_startWorkflow (the package
# download manager, its MD5 segment checks, the signature check), each time under a random fault:
# reset mid-body, short body, wrong Content-Range, range ignored, 503 with Retry-After, stall, an
# ETag change during the download or between a killed run and the next, the process killed and
# started again. Prints runs, completed byte-exact, failed (by status), completed with wrong bytes
# (must be 0), runs leaving temporary files and the time; fails on a wrong or hung run.
#   SOAK_RUNS (default 300), RELIABILITY_SEED, RELIABILITY_KEEP=1, KPS_BUILD_DIR, KPS_JOBS
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec "$here/scripts/reliability-run.sh" download-soak "${SOAK_RUNS:-300}"
