#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the demo and the benchmarks need.
# Quick when everything is already there: apt-get runs only for missing packages.
#   --bench: also what scripts/bench.sh measures against (unzip) and with (GNU time).
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config binutils
  libsqlite3-dev zlib1g-dev libminizip-dev libboost-regex-dev libcrypto++-dev libssl-dev
  libxml2-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libarchive-tools xorriso tinyproxy nginx-light aria2 openssl curl python3
  clang clang-format libclang-rt-14-dev
)
if [ "${1:-}" = "--bench" ]; then
  PACKAGES+=(unzip time)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# tinyproxy and nginx start a system service on install; the tests start their own.
for svc in tinyproxy nginx; do
  if command -v service >/dev/null 2>&1; then $SUDO service "$svc" stop >/dev/null 2>&1 || true; fi
done
