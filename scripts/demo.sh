#!/usr/bin/env bash
# Runs the library the way a client does: builds libkps.so and the example client (without
# sanitizers, in its own build folder), makes a fresh temporary root with a package folder whose
# kps.db an older release left behind, then lets the client create a library reference on it
# (which upgrades the database) and print every query's XML and the install status.
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KPS_DEMO_BUILD_DIR:-${source_dir}/build-demo}"

if ! command -v cmake >/dev/null || ! command -v python3 >/dev/null; then
  "${source_dir}/scripts/install-deps.sh"
fi

cmake -S "${source_dir}" -B "${build_dir}" -DKPS_SANITIZE=OFF -DKPS_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "${build_dir}" --target kps kps_client -j"$(nproc)" >/dev/null

root="$(mktemp -d "${TMPDIR:-/tmp}/kps-demo-XXXXXX")"
trap 'rm -rf "${root}"' EXIT
export KPS_ROOT="${root}"
export KPS_CONSOLE_USER="$(id -un)"
folder="${root}/Library/Application Support/Velmo/Demo Set"
mkdir -p "${folder}"

# A kps.db of the oldest schema (no kps_meta yet) with a few rows, as an older release wrote it.
python3 - "${folder}/kps.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE package_installation_info ( packageid char(36), version char(16), name  varchar(128),
  target_location varchar(512), constraint pk PRIMARY KEY (packageid) );
CREATE TABLE package_upgrade_info ( packageid char(36), old_packageid char(36),
  constraint pk PRIMARY KEY (packageid, old_packageid) );
CREATE TABLE applet_registration_info ( name char(16), type char(8), version char(16),
  display_name varchar(128), module_path varchar(512), packageid char(36),
  constraint pk PRIMARY KEY (name, type, version) );
INSERT INTO package_installation_info VALUES
  ('0b5e7c1a-0000-4000-8000-000000000001', '4.3.0.256', 'CoreRuntime', '/Library/Velmo/Core'),
  ('0b5e7c1a-0000-4000-8000-000000000002', '2.1', 'Tools & <Extras>', '/Library/Velmo/Tools');
INSERT INTO applet_registration_info VALUES
  ('Viewer', 'UI', '1.0', 'Document Viewer', '/Applets\\Viewer.bundle',
   '0b5e7c1a-0000-4000-8000-000000000001');
""")
db.commit()
db.close()
PY

echo "Folder: ${folder}"
"${build_dir}/lib/kps_client" "${build_dir}/lib/libkps.so" "${folder}"
