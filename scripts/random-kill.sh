#!/usr/bin/env bash
# Random kills (not part of CI): KILL_RUNS times (default 200) an update from the loopback content
# server, run by a real child process through kps_startWorkflow, is killed with SIGKILL at a random
# time in its download, extraction or installation; after each kill the package database's
# integrity, every package folder (exactly the old or exactly the new tree), the rows against the
# folders and a second run are checked. Prints the table of outcomes; fails when a check failed.
#   KILL_RUNS (default 200), RELIABILITY_SEED (default: the time), RELIABILITY_KEEP=1 keeps the
#   work folder, KPS_BUILD_DIR (default build-reliability), KPS_JOBS (default 4)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec "$here/scripts/reliability-run.sh" random-kill "${KILL_RUNS:-200}"
