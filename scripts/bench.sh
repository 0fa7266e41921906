#!/usr/bin/env bash
# Download benchmark (not part of CI): one 1 GiB file from a real nginx on loopback, fetched in
# alternating rounds by the download engine (12 threads, 4 MiB segments, validation on), by curl
# (one stream) and by aria2c (-x 12 -s 12). Prints each tool's median throughput, the ratios and
# the engine's peak memory.
#   BENCH_ROUNDS (default 3), BENCH_SIZE_MIB (default 1024), KPS_BUILD_DIR (default build-bench)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${BENCH_ROUNDS:-3}"
size_mib="${BENCH_SIZE_MIB:-1024}"
build="${KPS_BUILD_DIR:-$here/build-bench}"

for tool in nginx curl aria2c python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKPS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kps_download_bench >/dev/null
client="$build/lib/kps_download_bench"

work="$(mktemp -d)"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs" "$work/out"
chmod 755 "$work" "$work/www"  # nginx's workers run as another user
echo "making a ${size_mib} MiB file..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/big.bin"
chmod 644 "$work/www/big.bin"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
mkdir -p "$work/tmp"
"$nginx_bin" -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
url="http://127.0.0.1:$port/big.bin"
for _ in $(seq 1 100); do curl -sfI "$url" >/dev/null 2>&1 && break; sleep 0.1; done

bytes="$((size_mib * 1024 * 1024))"
declare -a engine_s curl_s aria_s engine_kib
for round in $(seq 1 "$rounds"); do
  rm -rf "$work/out"/*
  read -r secs got kib < <("$client" "$url" "$work/out" 12 4194304 1)
  [ "$got" = "$bytes" ] || { echo "engine fetched $got bytes" >&2; exit 1; }
  cmp -s "$work/out/big.bin" "$work/www/big.bin" || { echo "engine file differs" >&2; exit 1; }
  engine_s+=("$secs"); engine_kib+=("$kib")
  rm -rf "$work/out"/*
  secs="$(curl -s -o "$work/out/big.bin" -w '%{time_total}' "$url")"
  curl_s+=("$secs")
  rm -rf "$work/out"/*
  start="$(date +%s.%N)"
  aria2c -q -x 12 -s 12 -k 1M --allow-overwrite=true --file-allocation=none -d "$work/out" -o big.bin "$url"
  aria_s+=("$(python3 -c "import time; print(time.time() - $start)")")
  echo "round $round: engine ${engine_s[-1]} s, curl ${curl_s[-1]} s, aria2c ${aria_s[-1]} s"
done

python3 - "$bytes" "${engine_s[*]}" "${curl_s[*]}" "${aria_s[*]}" "${engine_kib[*]}" <<'PY'
import statistics, sys
size = int(sys.argv[1])
def rate(times):
    return statistics.median(size / float(t) / (1024 * 1024) for t in times.split())
engine, curl, aria = rate(sys.argv[2]), rate(sys.argv[3]), rate(sys.argv[4])
peak = max(int(k) for k in sys.argv[5].split()) / 1024.0
print("median throughput (MiB/s): engine %.1f, curl %.1f, aria2c %.1f" % (engine, curl, aria))
print("ratios: engine/curl %.2f, engine/aria2c %.2f" % (engine / curl, engine / aria))
print("engine peak resident memory: %.1f MiB" % peak)
PY
