#!/usr/bin/env python3
"""Whole-update benchmark (scripts/bench-update.sh; not part of CI).

Times kps_startWorkflow (mode 0) as a client meets it, against a shell script that fetches every
asset with curl and places it with unzip and cp, both served by the loopback content server
(tests/fixtures/cdn, 127.0.0.1 only). Every scenario is run as a fresh update into an empty root
and as a no-op (the same update again), each in a whole process, the two sides alternating within
each round; medians of the rounds.

Where the library's time goes, from the same runs:
  download      from the start to the first installation report, less the extraction and the
                fixed waits in it
  extraction    the downloaded archives and the assets inside them extracted by the library's
                own extraction code (kps_unzip_bench, the code the download manager and the
                installation call), summed
  installation  from the first installation report to the end, less the assets' extraction
                and its fixed waits
  fixed waits   the run's time less the time of the same run with the engine's, the download
                manager's and the workflows' fixed waits shortened (the reliability child's
                --short-waits), split by the same boundary
The shell script's time is split the same way (all downloads, then all extractions, then all
copies).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SET = "VCA"
SET_FOLDER = "Applications/Utilities/Velmo Cirrova"
INSTALL_PHASES = {4, 5}

BASELINE = r'''#!/usr/bin/env bash
# Fetches every asset with curl, extracts it with unzip and copies it in place with cp.
set -euo pipefail
list="$1"; work="$2"; dest="$3"
stamp() { echo "$1 $(date +%s%N)"; }
mkdir -p "$work/dl" "$work/x" "$dest"
stamp start
while read -r name url; do curl -sf -o "$work/dl/$name.zip" "$url"; done < "$list"
stamp downloaded
while read -r name url; do
  unzip -q -o "$work/dl/$name.zip" -d "$work/x/outer-$name"
  for inner in "$work/x/outer-$name/$name"/*.kpsa; do
    unzip -q -o "$inner" -d "$work/x/$name"
  done
done < "$list"
stamp extracted
while read -r name url; do
  mkdir -p "$dest/Contents/$name"
  cp -a "$work/x/$name/." "$dest/Contents/$name/"
done < "$list"
stamp installed
'''

NOOP = r'''#!/usr/bin/env bash
# Nothing to do: every described version is the installed one; nothing is fetched.
set -euo pipefail
list="$1"; installed="$2"
echo "start $(date +%s%N)"
while read -r name version; do
  grep -qx "$name $version" "$installed" || { echo "would update $name"; exit 1; }
done < "$list"
echo "installed $(date +%s%N)"
'''


def run_timed(argv, env=None, lines=None):
    """Runs a whole process; returns (seconds, exit status, peak KiB, [(seconds, line)])."""
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = []
    for raw in child.stdout:
        seen.append((time.monotonic() - start, raw.decode(errors="replace").rstrip("\n")))
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.monotonic() - start
    if lines is not None:
        lines.extend(seen)
    return elapsed, child.returncode, usage.ru_maxrss, seen


class Scenario:
    def __init__(self, key, label, entries):
        self.key, self.label, self.entries = key, label, entries


def scenarios(quick):
    big_count, big_mib = (4, 20) if quick else (20, 300)
    many_files, many_mib = (500, 4) if quick else (10000, 40)
    big_kib = big_mib * 1024 // big_count
    result = [
        Scenario("large", "%d packages, %d MiB" % (big_count, big_mib),
                 ["%s:Big%02d:1.0.0.0:%d" % (SET, i, big_kib) for i in range(big_count)]),
        Scenario("files", "1 package of %d files, %d MiB" % (many_files, many_mib),
                 ["%s:Many:1.0.0.0:%d:files=%d" % (SET, many_mib * 1024, many_files)]),
    ]
    for count in (1, 10, 50):
        result.append(Scenario("small%d" % count, "%d small package%s" % (count, "" if count == 1 else "s"),
                               ["%s:Small%02d:1.0.0.0:16" % (SET, i) for i in range(count)]))
    return result


class Bench:
    def __init__(self, args):
        self.args = args
        self.tools = os.path.join(args.build, "lib")
        self.work = tempfile.mkdtemp(prefix="kps-update-bench-", dir=args.disk_dir)
        os.chmod(self.work, 0o755)
        self.results = {}  # (scenario, measurement) -> [seconds]
        self.peaks = {}

    def record(self, scenario, what, seconds, peak=None):
        self.results.setdefault((scenario, what), []).append(seconds)
        if peak is not None:
            self.peaks[(scenario, what)] = max(self.peaks.get((scenario, what), 0), peak)

    def median(self, scenario, what):
        values = self.results.get((scenario, what))
        return statistics.median(values) if values else None

    def start_server(self, folder):
        os.makedirs(os.path.join(folder, "cdn-server"), exist_ok=True)
        server = subprocess.Popen(
            [sys.executable, os.path.join(self.args.source, "tests/fixtures/cdn/cdn_server.py"),
             "--config", os.path.join(folder, "cdn-server/config.json"),
             "--log", os.path.join(folder, "cdn-server/requests.log")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        word, port = server.stdout.readline().decode().split()
        if word != "PORT":
            raise SystemExit("the content server did not start")
        return server, "http://127.0.0.1:%s" % port

    def publish(self, scenario, folder, url):
        description = os.path.join(folder, "ApplicationInfo.xml")
        out = subprocess.run([os.path.join(self.tools, "kps-demo-publisher"), "--segment",
                              str(self.args.segment), folder, url, "5.0.0", description]
                             + scenario.entries, capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit("publishing %s failed:\n%s%s" % (scenario.key, out.stdout, out.stderr))
        with open(os.path.join(folder, "cdn-server/config.json")) as handle:
            files = json.load(handle)["files"]
        assets = []  # (name, URL, real file)
        for entry in scenario.entries:
            name = entry.split(":")[1]
            path = next(p for p in files if p.startswith("/pkgs/%s/" % name) and p.endswith(".zip"))
            assets.append((name, url + path, files[path]["source"]))
        return description, assets

    def library_run(self, scenario, description, root, short, label):
        env = dict(os.environ, KPS_ROOT=root, KPS_CONSOLE_USER=self.user)
        argv = [os.path.join(self.tools, "kps_reliability_child"), description]
        if short:
            argv.append("--short-waits")
        seconds, status, peak, lines = run_timed(argv, env=env)
        expected = 0 if label == "fresh" else 6
        if status != expected:
            raise SystemExit("%s %s: status %d, expected %d\n%s" % (
                scenario.key, label, status, expected, "\n".join(l for _, l in lines[-20:])))
        boundary = next((t for t, line in lines
                         if line.split()[0].isdigit() and int(line.split()[0]) in INSTALL_PHASES),
                        seconds)
        suffix = "-short" if short else ""
        self.record(scenario.key, "kps-%s%s" % (label, suffix), seconds, peak)
        if label == "fresh":
            self.record(scenario.key, "kps-download-span%s" % suffix, boundary)
            self.record(scenario.key, "kps-install-span%s" % suffix, seconds - boundary)

    def check_installed(self, scenario, root):
        for entry in scenario.entries:
            name = entry.split(":")[1]
            payload = os.path.join(root, SET_FOLDER, "Contents", name, "payload.txt")
            if not os.path.isfile(payload):
                raise SystemExit("%s: %s is missing after the update" % (scenario.key, payload))

    def baseline_run(self, scenario, assets, folder, label):
        scripts = os.path.join(folder, "scripts")
        os.makedirs(scripts, exist_ok=True)
        if label == "fresh":
            script, listing = os.path.join(scripts, "fetch.sh"), os.path.join(scripts, "assets.txt")
            with open(script, "w") as handle:
                handle.write(BASELINE)
            with open(listing, "w") as handle:
                handle.writelines("%s %s\n" % (name, url) for name, url, _ in assets)
            work = tempfile.mkdtemp(dir=folder)
            dest = os.path.join(work, "dest")
            argv = ["bash", script, listing, os.path.join(work, "tmp"), dest]
        else:
            script, listing = os.path.join(scripts, "noop.sh"), os.path.join(scripts, "versions.txt")
            with open(script, "w") as handle:
                handle.write(NOOP)
            with open(listing, "w") as handle:
                handle.writelines("%s 1.0.0.0\n" % name for name, _, _ in assets)
            argv = ["bash", script, listing, listing]
        seconds, status, peak, lines = run_timed(argv)
        if status != 0:
            raise SystemExit("baseline %s %s failed:\n%s" % (
                scenario.key, label, "\n".join(l for _, l in lines[-20:])))
        self.record(scenario.key, "sh-%s" % label, seconds, peak)
        if label == "fresh":
            stamps = {}
            for _, line in lines:
                parts = line.split()
                if len(parts) == 2 and parts[1].isdigit():
                    stamps[parts[0]] = int(parts[1]) / 1e9
            self.record(scenario.key, "sh-download", stamps["downloaded"] - stamps["start"])
            self.record(scenario.key, "sh-extraction", stamps["extracted"] - stamps["downloaded"])
            self.record(scenario.key, "sh-installation", stamps["installed"] - stamps["extracted"])
            shutil.rmtree(work, ignore_errors=True)

    def extraction(self, scenario, assets, folder):
        """The library's extraction code on the downloaded archives and on the assets inside."""
        outer = inner = 0.0
        extractor = os.path.join(self.tools, "kps_unzip_bench")

        def extract(archive, dest):
            seconds, status, _, lines = run_timed([extractor, archive, dest])
            if status != 0:
                raise SystemExit("extracting %s failed: %s" % (archive, lines))
            return float(lines[-1][1].split()[0]) if lines else seconds

        for name, _, source in assets:
            dest = tempfile.mkdtemp(dir=folder)
            outer += extract(source, dest)
            package = os.path.join(dest, name)
            for entry in sorted(os.listdir(package)):
                if entry.endswith(".kpsa"):
                    inner_dest = tempfile.mkdtemp(dir=folder)
                    inner += extract(os.path.join(package, entry), inner_dest)
                    shutil.rmtree(inner_dest, ignore_errors=True)
            shutil.rmtree(dest, ignore_errors=True)
        self.record(scenario.key, "kps-extraction-outer", outer)
        self.record(scenario.key, "kps-extraction-inner", inner)

    def run(self):
        self.user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        chosen = [s for s in scenarios(self.args.quick)
                  if not self.args.only or s.key in self.args.only.split(",")]
        for scenario in chosen:
            folder = os.path.join(self.work, scenario.key)
            os.makedirs(folder)
            server, url = self.start_server(folder)
            try:
                print("%s: publishing %s..." % (scenario.key, scenario.label), flush=True)
                description, assets = self.publish(scenario, folder, url)
                self.extraction(scenario, assets, folder)
                for round_number in range(self.args.rounds):
                    sides = ["kps", "kps-short", "sh"]
                    shift = round_number % len(sides)
                    for side in sides[shift:] + sides[:shift]:
                        if side == "sh":
                            self.baseline_run(scenario, assets, folder, "fresh")
                            self.baseline_run(scenario, assets, folder, "noop")
                            continue
                        root = tempfile.mkdtemp(prefix="root-", dir=folder)
                        os.chmod(root, 0o755)
                        os.makedirs(os.path.join(root, "tmp"))
                        short = side == "kps-short"
                        self.library_run(scenario, description, root, short, "fresh")
                        self.check_installed(scenario, root)
                        self.library_run(scenario, description, root, short, "noop")
                        shutil.rmtree(root, ignore_errors=True)
                    print("%s: round %d done" % (scenario.key, round_number + 1), flush=True)
            finally:
                server.stdin.close()
                server.wait()
            shutil.rmtree(folder, ignore_errors=True)
            self.report(scenario)
        self.summary(chosen)

    def breakdown(self, key):
        m = lambda what: self.median(key, what) or 0.0
        waits_download = max(0.0, m("kps-download-span") - m("kps-download-span-short"))
        waits_install = max(0.0, m("kps-install-span") - m("kps-install-span-short"))
        outer, inner = m("kps-extraction-outer"), m("kps-extraction-inner")
        return {
            "download": max(0.0, m("kps-download-span-short") - outer),
            "extraction": outer + inner,
            "installation": max(0.0, m("kps-install-span-short") - inner),
            "fixed waits": waits_download + waits_install,
        }

    def report(self, scenario):
        key = scenario.key
        m = lambda what: self.median(key, what)
        print()
        print("%s (%s)" % (key, scenario.label))
        print("  %-22s %10s %10s %8s" % ("", "library", "script", "ratio"))
        for label in ("fresh", "noop"):
            lib, sh = m("kps-%s" % label), m("sh-%s" % label)
            print("  %-22s %9.3fs %9.3fs %7.2fx" % (label, lib, sh, lib / sh if sh else float("nan")))
        parts = self.breakdown(key)
        shell = {"download": m("sh-download"), "extraction": m("sh-extraction"),
                 "installation": m("sh-installation"), "fixed waits": 0.0}
        for part in ("download", "extraction", "installation", "fixed waits"):
            print("  %-22s %9.3fs %9.3fs" % ("  " + part, parts[part], shell[part] or 0.0))
        print("  %-22s %8d KiB" % ("library peak memory", self.peaks.get((key, "kps-fresh"), 0)))
        sys.stdout.flush()

    def summary(self, chosen):
        print()
        print("| scenario | fresh: library | fresh: script | ratio | no-op: library | no-op: script "
              "| ratio | download | extraction | installation | fixed waits |")
        print("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |")
        for scenario in chosen:
            m = lambda what: self.median(scenario.key, what)
            parts = self.breakdown(scenario.key)
            fresh_lib, fresh_sh, noop_lib, noop_sh = (m("kps-fresh"), m("sh-fresh"), m("kps-noop"),
                                                      m("sh-noop"))
            print("| %s | %.2f s | %.2f s | %.2fx | %.3f s | %.3f s | %.1fx | %.2f s | %.2f s | "
                  "%.2f s | %.2f s |" % (
                      scenario.label, fresh_lib, fresh_sh, fresh_lib / fresh_sh, noop_lib, noop_sh,
                      noop_lib / noop_sh, parts["download"], parts["extraction"],
                      parts["installation"], parts["fixed waits"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--segment", type=int, default=1048576)
    parser.add_argument("--only", default="")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--disk-dir", default="/var/tmp")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    bench = Bench(args)
    try:
        bench.run()
    finally:
        if not args.keep:
            shutil.rmtree(bench.work, ignore_errors=True)


if __name__ == "__main__":
    main()
