#!/usr/bin/env bash
# Runs the whole update the way a client does, on this machine alone: builds libkps.so, the
# example update client and the package-set publisher (without sanitizers, in their own build
# folder), makes a package set with the package builder, serves it from the loopback content
# server (127.0.0.1 only) and lets the client run kps_startWorkflow (mode 0) with a progress bar,
# listing the installed packages afterwards. Then a newer version of one package is published and
# the client updates again: that package is upgraded, the other set is left as it was, and a third
# run has nothing to do. Everything happens inside a fresh temporary root (KPS_ROOT), removed on
# exit together with the content server.
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KPS_DEMO_BUILD_DIR:-${source_dir}/build-demo}"

missing=0
for tool in cmake python3 pkg-config c++ cc; do
  command -v "${tool}" >/dev/null || missing=1
done
if [[ "${missing}" == 1 ]] || ! pkg-config --exists sqlite3 libcurl libxml-2.0 minizip \
  libcrypto++ || [[ ! -e /usr/include/gtest/gtest.h ]]; then
  "${source_dir}/scripts/install-deps.sh"
fi

# The build's output goes to a log; the terminal gets what is built and, every 15 seconds, how
# far it is. The whole log's end is shown when the build fails.
mkdir -p "${build_dir}"
build_log="${build_dir}/build.log"
first=""
[[ -f "${build_dir}/lib/libkps.so" ]] || first=" (the first build takes a few minutes)"
echo "Building libkps.so, the example update client and the package publisher without"
echo "sanitizers in ${build_dir}${first}; log: ${build_log}"
build() {
  cmake -S "${source_dir}" -B "${build_dir}" -DKPS_SANITIZE=OFF -DKPS_BUILD_TESTS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "${build_dir}" --target kps kps_update_client kps-demo-publisher -j4
}
build >"${build_log}" 2>&1 &
build_pid=$!
started=${SECONDS}
while kill -0 "${build_pid}" 2>/dev/null; do
  for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
    kill -0 "${build_pid}" 2>/dev/null || break
    sleep 1
  done
  if kill -0 "${build_pid}" 2>/dev/null; then
    step="$(grep -o '^\[ *[0-9]*%\] [A-Za-z]* .*' "${build_log}" | tail -n 1 | cut -c1-70 || true)"
    echo "   $((SECONDS - started)) s: ${step:-configuring}"
  fi
done
if ! wait "${build_pid}"; then
  echo "The build failed; the end of ${build_log}:" >&2
  tail -n 40 "${build_log}" >&2
  exit 1
fi
echo "   built in $((SECONDS - started)) s"
lib="${build_dir}/lib/libkps.so"
client="${build_dir}/lib/kps_update_client"
publisher="${build_dir}/lib/kps-demo-publisher"

root="$(mktemp -d "${TMPDIR:-/tmp}/kps-demo-XXXXXX")"
cdn_pid=""
cleanup() {
  if [[ -n "${cdn_pid}" ]]; then
    kill "${cdn_pid}" 2>/dev/null || true
    wait "${cdn_pid}" 2>/dev/null || true
  fi
  rm -rf "${root}"
}
trap cleanup EXIT
chmod 755 "${root}"
export KPS_ROOT="${root}"
export KPS_CONSOLE_USER="$(id -un)"
mkdir -p "${root}/tmp" "${root}/demo/cdn-server"
work="${root}/demo"
description="${work}/ApplicationInfo.xml"

# The content server: it prints its port, serves until its stdin closes (or it is killed) and
# reads its configuration again whenever the publisher rewrites it.
coproc CDN { exec python3 "${source_dir}/tests/fixtures/cdn/cdn_server.py" \
  --config "${work}/cdn-server/config.json" --log "${work}/cdn-server/requests.log"; }
cdn_pid="${CDN_PID}"
read -r -t 30 word port <&"${CDN[0]}"
[[ "${word}" == "PORT" ]] || { echo "the content server did not start" >&2; exit 1; }
cdn="http://127.0.0.1:${port}"

vql="${root}/Applications/Utilities/Velmo Quillet"
vca="${root}/Applications/Utilities/Velmo Cirrova"

update() {
  "${client}" "${lib}" "${description}" "${vql}" "${vca}"
}

requests() { wc -l <"${work}/cdn-server/requests.log" 2>/dev/null || echo 0; }

echo
echo "== 1. Publishing version 5.0.0 on ${cdn}: set VQL with Core 1.0, set VCA with Viewer 2.0"
echo "      (two variants, the one for this system applies) and Help 1.0"
"${publisher}" "${work}" "${cdn}" 5.0.0 "${description}" \
  VQL:Core:1.0.0.0:2048 VCA:Viewer:2.0.0.0:4096:multi VCA:Help:1.0.0.0:512
echo
echo "== 2. Fresh update: both sets are downloaded and installed"
update
viewer_before="$(stat -c %Y.%i "${vca}/Contents/Viewer/payload.txt")"

echo
echo "== 3. Publishing version 5.1.0: Core 1.1, the rest as it was"
"${publisher}" "${work}" "${cdn}" 5.1.0 "${description}" \
  VQL:Core:1.1.0.0:2048 VCA:Viewer:2.0.0.0:4096:multi VCA:Help:1.0.0.0:512
echo
echo "== 4. Second update: Core is upgraded, the VCA set is not touched"
update
echo "   Core's payload now: $(cat "${vql}/Contents/Core/payload.txt")"
if [[ "$(stat -c %Y.%i "${vca}/Contents/Viewer/payload.txt")" == "${viewer_before}" ]]; then
  echo "   Viewer's files are the ones the first update placed"
else
  echo "   Viewer's files were replaced" >&2
  exit 1
fi

echo
echo "== 5. Third update: nothing to do, nothing downloaded"
before="$(requests)"
update
echo "   requests to the content server during this run: $(($(requests) - before))"
