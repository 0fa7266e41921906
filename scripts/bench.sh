#!/usr/bin/env bash
# Benchmarks (not part of CI), measured against the tools users compare with:
#  - download: one file from a real nginx on loopback (HTTP, and HTTPS with a test CA made here),
#    fetched by the download engine (through bench/engine's driver: BENCH_THREADS threads,
#    BENCH_SEGMENT-byte segments, each segment checked), by curl and by aria2c
#    (-x 12 -s 12 -k 4M), to disk and to tmpfs (/dev/shm), and by curl to /dev/null (the ceiling);
#    also a small file (start-up cost);
#  - zip extraction: UnzipHandler (through bench/unzip's driver) against bsdtar and unzip on a
#    mixed archive and on one of many small files, to tmpfs and to disk.
# Every tool runs as a whole process, timed the same way (wall clock around the process, its peak
# memory from /usr/bin/time -v), the tools alternating within each round; medians of
# BENCH_ROUNDS rounds. The ratios of the goals come last, in one table.
#
# Knobs (defaults in brackets):
#   BENCH_ROUNDS [5]          rounds per measurement
#   BENCH_SIZE_MIB [1024]     the large download
#   BENCH_SMALL_MIB [48]      the small download (start-up cost)
#   BENCH_THREADS [12], BENCH_SEGMENT [4194304]   the engine's threads and segment bytes
#   BENCH_ZIP_MIB [505]       the mixed archive's uncompressed size
#   BENCH_ZIP_FILES [20000]   the small-files archive's entries
#   BENCH_PARTS ["download zip"]   what to run
#   BENCH_HTTPS [1]           also the HTTPS runs
#   BENCH_QUICK=1             small sizes and one round, to check the script end to end
#   BENCH_DISK_DIR            a folder on disk for the runs to disk [a new folder in /var/tmp]
#   BENCH_JOBS [4]            build jobs (leaves cores for the runs)
#   KPS_BUILD_DIR [build-bench]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${BENCH_QUICK:-0}" = 1 ]; then
  : "${BENCH_ROUNDS:=1}" "${BENCH_SIZE_MIB:=64}" "${BENCH_SMALL_MIB:=8}"
  : "${BENCH_ZIP_MIB:=40}" "${BENCH_ZIP_FILES:=2000}"
fi
rounds="${BENCH_ROUNDS:-5}"
size_mib="${BENCH_SIZE_MIB:-1024}"
small_mib="${BENCH_SMALL_MIB:-48}"
threads="${BENCH_THREADS:-12}"
segment="${BENCH_SEGMENT:-4194304}"
zip_mib="${BENCH_ZIP_MIB:-505}"
zip_files="${BENCH_ZIP_FILES:-20000}"
parts="${BENCH_PARTS:-download zip}"
https="${BENCH_HTTPS:-1}"
jobs="${BENCH_JOBS:-4}"
build="${KPS_BUILD_DIR:-$here/build-bench}"
tmpfs_root="/dev/shm"

# ---- tools -------------------------------------------------------------------------------------
"$here/scripts/install-deps.sh" --bench
for tool in nginx curl aria2c bsdtar unzip openssl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

echo "building (-j$jobs)..."
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKPS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target kps_download_bench kps_unzip_bench >/dev/null
engine="$build/lib/kps_download_bench"
extractor="$build/lib/kps_unzip_bench"

work="$(mktemp -d "${BENCH_DISK_DIR:-/var/tmp}/kps-bench.XXXXXX")"
shm="$(mktemp -d "$tmpfs_root/kps-bench.XXXXXX")"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$shm"
}
trap cleanup EXIT
if [ "$(stat -f -c %T "$work")" = tmpfs ]; then echo "note: $work is on tmpfs, not on disk" >&2; fi
results="$work/results.txt"   # lines: "<key> <seconds> <peak KiB>"
: > "$results"

# One timed run of a whole process: its wall time (around the process) and peak memory, recorded
# under key. The process's own output goes to a log; a failure stops the script.
timed() {
  local key="$1"; shift
  local start end
  start="$(date +%s%N)"
  if ! /usr/bin/time -v -o "$work/time.txt" "$@" > "$work/run.log" 2>&1; then
    echo "failed: $key: $*" >&2; cat "$work/run.log" >&2; exit 1
  fi
  end="$(date +%s%N)"
  local kib
  kib="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")"
  echo "$key $(( (end - start) / 1000 )) $kib" >> "$results"
}

median() {  # median seconds of key
  python3 - "$results" "$1" <<'PY'
import statistics, sys
values = [int(l.split()[1]) / 1e6 for l in open(sys.argv[1]) if l.split()[0] == sys.argv[2]]
print("%.4f" % statistics.median(values) if values else "n/a ")
PY
}
peak() {  # largest peak KiB of key
  awk -v k="$1" '$1 == k && $3 > m {m = $3} END {print m + 0}' "$results"
}

# ---- download ----------------------------------------------------------------------------------
run_downloads() {
  mkdir -p "$work/www" "$work/logs" "$work/tmp" "$work/out" "$shm/out"
  chmod 755 "$work" "$work/www"  # nginx's workers run as another user
  echo "making the download files (${size_mib} MiB, ${small_mib} MiB)..."
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/big.bin"
  head -c "$((small_mib * 1024 * 1024))" /dev/urandom > "$work/www/small.bin"
  chmod 644 "$work/www/"*.bin

  # A test CA and a certificate for 127.0.0.1 signed by it.
  local pki="$work/pki"
  mkdir -p "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kps bench CA" \
    -keyout "$pki/ca.key" -out "$pki/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$pki/server.key" -out "$pki/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > "$pki/ext.cnf"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 2 -extfile "$pki/ext.cnf" -out "$pki/server.pem" >/dev/null 2>&1
  chmod 644 "$pki/"*

  local port tport
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  tport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  sendfile on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
  server {
    listen 127.0.0.1:$tport ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $work/www;
  }
}
CONF
  "$nginx_bin" -c "$work/nginx.conf" -p "$work" &
  nginx_pid=$!
  for _ in $(seq 1 100); do curl -sfI "http://127.0.0.1:$port/big.bin" >/dev/null 2>&1 && break; sleep 0.1; done

  # The engine's driver is told about the test CA through KPS_BENCH_CA_FILE; a driver that does not
  # read it fails the HTTPS runs, which are then left out with a note.
  export KPS_BENCH_CA_FILE="$pki/ca.pem"
  local engine_https=1
  if [ "$https" = 1 ]; then
    rm -rf "$shm/out"/*
    if ! "$engine" "https://127.0.0.1:$tport/small.bin" "$shm/out" "$threads" "$segment" 1 \
        > "$work/probe.log" 2>&1 || [ "$(awk '{print $2}' "$work/probe.log" | tail -1)" != "$((small_mib * 1024 * 1024))" ]; then
      engine_https=0
      echo "note: the engine's driver cannot be told the test CA (KPS_BENCH_CA_FILE): engine HTTPS runs left out" >&2
    fi
  fi

  local schemes="http"
  [ "$https" = 1 ] && schemes="http https"
  for file in big small; do
    local bytes=$((size_mib * 1024 * 1024))
    [ "$file" = small ] && bytes=$((small_mib * 1024 * 1024))
    for scheme in $schemes; do
      local url="http://127.0.0.1:$port/$file.bin" ca=()
      if [ "$scheme" = https ]; then url="https://127.0.0.1:$tport/$file.bin"; ca=(--cacert "$pki/ca.pem"); fi
      local aria_ca=()
      [ "$scheme" = https ] && aria_ca=(--ca-certificate="$pki/ca.pem")
      local tools=(engine-disk engine-tmpfs curl-disk curl-tmpfs curl-null aria2c-disk aria2c-tmpfs)
      for round in $(seq 1 "$rounds"); do
        # A different tool goes first in each round.
        local order=("${tools[@]:$(( (round - 1) % ${#tools[@]} ))}" "${tools[@]:0:$(( (round - 1) % ${#tools[@]} ))}")
        for tool in "${order[@]}"; do
          local dir="$work/out"
          [ "${tool#*-}" = tmpfs ] && dir="$shm/out"
          rm -rf "${dir:?}"/*
          local key="dl-$file-$scheme-$tool"
          [ "${tool#*-}" = disk ] && sync
          case "$tool" in
            engine-*)
              [ "$scheme" = https ] && [ "$engine_https" = 0 ] && continue
              timed "$key" "$engine" "$url" "$dir" "$threads" "$segment" 1 ;;
            curl-null) timed "$key" curl -sf "${ca[@]}" -o /dev/null "$url" ;;
            curl-*) timed "$key" curl -sf "${ca[@]}" -o "$dir/$file.bin" "$url" ;;
            aria2c-*)
              timed "$key" aria2c -q -x 12 -s 12 -k 4M "${aria_ca[@]}" --allow-overwrite=true \
                --auto-file-renaming=false --file-allocation=none -d "$dir" -o "$file.bin" "$url" ;;
          esac
          if [ "$tool" != curl-null ]; then
            [ "$(stat -c %s "$dir/$file.bin")" = "$bytes" ] || { echo "$key: wrong size" >&2; exit 1; }
            if [ "$round" = 1 ]; then
              cmp -s "$dir/$file.bin" "$work/www/$file.bin" || { echo "$key: file differs" >&2; exit 1; }
            fi
          fi
        done
        rm -rf "$work/out"/* "$shm/out"/*
      done
      printf '%-7s %-5s' "$file" "$scheme"
      for tool in "${tools[@]}"; do printf ' %s %ss' "$tool" "$(median "dl-$file-$scheme-$tool")"; done
      echo
    done
  done
  kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""
  rm -f "$work/www/"*.bin
}

# ---- zip extraction ----------------------------------------------------------------------------
run_zip() {
  echo "making the archives (mixed ${zip_mib} MiB, ${zip_files} small files)..."
  python3 "$here/bench/unzip/make_archive.py" mixed "$work/mixed.zip" "$zip_mib"
  python3 "$here/bench/unzip/make_archive.py" small "$work/small.zip" "$zip_files"
  local tools=(kps bsdtar unzip)
  for archive in mixed small; do
    for target in tmpfs disk; do
      local dir="$work/x"
      [ "$target" = tmpfs ] && dir="$shm/x"
      for round in $(seq 1 "$rounds"); do
        local first=$(( (round - 1) % ${#tools[@]} ))
        local order=("${tools[@]:$first}" "${tools[@]:0:$first}")
        for tool in "${order[@]}"; do
          rm -rf "$dir"; mkdir -p "$dir"
          [ "$target" = disk ] && sync
          local key="zip-$archive-$target-$tool"
          case "$tool" in
            kps) timed "$key" "$extractor" "$work/$archive.zip" "$dir" ;;
            bsdtar) timed "$key" bsdtar -xf "$work/$archive.zip" -C "$dir" ;;
            unzip) timed "$key" unzip -q -o "$work/$archive.zip" -d "$dir" ;;
          esac
          if [ "$round" = 1 ] && [ "$tool" = kps ]; then
            rm -rf "$dir.check"; mkdir -p "$dir.check"
            bsdtar -xf "$work/$archive.zip" -C "$dir.check"
            diff -r "$dir" "$dir.check" >/dev/null || { echo "$key: tree differs from bsdtar's" >&2; exit 1; }
            rm -rf "$dir.check"
          fi
        done
      done
      rm -rf "$dir"
      printf '%-7s %-5s' "$archive" "$target"
      for tool in "${tools[@]}"; do printf ' %s %ss' "$tool" "$(median "zip-$archive-$target-$tool")"; done
      echo
    done
  done
}

echo "machine: $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg); rounds $rounds"
for part in $parts; do
  case "$part" in
    download) run_downloads ;;
    zip) run_zip ;;
    *) echo "unknown part: $part" >&2; exit 2 ;;
  esac
done

# ---- the goals, last ---------------------------------------------------------------------------
python3 - "$results" "$size_mib" "$small_mib" "$threads" "$segment" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
size_mib, small_mib, threads, segment = (int(a) for a in sys.argv[2:6])
def med(key):
    values = [int(r[1]) / 1e6 for r in rows if r[0] == key]
    return statistics.median(values) if values else None
def peak(key):
    values = [int(r[2]) for r in rows if r[0] == key]
    return max(values) if values else None
table = []
def goal(name, measured, target, passes, unit="x"):
    if measured is None:
        table.append((name, "n/a", target, "n/a"))
    else:
        table.append((name, "%.2f%s" % (measured, unit), target, "pass" if passes(measured) else "FAIL"))
def ratio(a, b):
    a, b = med(a), med(b)
    return a / b if a is not None and b else None
def info(name, measured, unit="x"):
    table.append((name, "n/a" if measured is None else "%.2f%s" % (measured, unit), "-", "-"))
ran_download = any(r[0].startswith("dl-") for r in rows)
ran_zip = any(r[0].startswith("zip-") for r in rows)
big = "dl-big-http-"
goal("engine/curl time, disk", ratio(big + "engine-disk", big + "curl-disk"), "<= 1.00x", lambda v: v <= 1.0)
goal("engine/aria2c time, tmpfs", ratio(big + "engine-tmpfs", big + "aria2c-tmpfs"), "<= 0.50x", lambda v: v <= 0.5)
# Rate to tmpfs against curl's rate to /dev/null: the inverse ratio of the times.
r = ratio(big + "curl-null", big + "engine-tmpfs")
goal("engine tmpfs rate / curl /dev/null rate", r, ">= 0.50x", lambda v: v >= 0.5)
limit = threads * segment / 1048576.0 + 16
p = peak(big + "engine-tmpfs")
d = peak(big + "engine-disk")
if p is not None and d is not None: p = max(p, d)
goal("engine peak memory", None if p is None else p / 1024.0, "<= %.0f MiB" % limit, lambda v: v <= limit, " MiB")
info("aria2c peak memory", None if peak(big + "aria2c-tmpfs") is None else peak(big + "aria2c-tmpfs") / 1024.0, " MiB")
for scheme in ("http", "https"):
    for f, label in (("big", "%d MiB" % size_mib), ("small", "%d MiB" % small_mib)):
        if f == "big" and scheme == "http": continue
        k = "dl-%s-%s-" % (f, scheme)
        info("engine/curl time, disk, %s %s" % (label, scheme), ratio(k + "engine-disk", k + "curl-disk"))
        info("engine/aria2c time, tmpfs, %s %s" % (label, scheme), ratio(k + "engine-tmpfs", k + "aria2c-tmpfs"))
for archive in ("mixed", "small"):
    for target in ("tmpfs", "disk"):
        k = "zip-%s-%s-" % (archive, target)
        for other in ("bsdtar", "unzip"):
            goal("unzip speed vs %s, %s archive, %s" % (other, archive, target),
                 ratio(k + other, k + "kps"), ">= 1.00x", lambda v: v >= 1.0)
print()
print("%-52s %12s %12s %6s" % ("goal", "measured", "target", "result"))
for name, measured, target, result in table:
    if (name.startswith("unzip") and not ran_zip) or (not name.startswith("unzip") and not ran_download):
        continue
    print("%-52s %12s %12s %6s" % (name, measured, target, result))
PY
