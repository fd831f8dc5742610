#!/usr/bin/env python3
"""Display filters on an open capture beside `tshark -Y`, on the same file in the same run.

    bench/pcap_filter.py [BUILD] [--packets 500000] [--seed 7] [--runs 3] [--keep FILE]

BUILD is the release build folder (default build/release); its bin/corvane-ipc
opens the seeded capture of bench/pcap_index.py once (`pcap_open_file`), then
each filter is timed as one `pcap_rows` call (the whole capture matched, one
page of rows returned), alternately with `tshark -r FILE -Y F -T fields -e
frame.number`. Both must count the same packets. Targets: an index-only filter
(`tcp.port == 443`) at least 100 times faster than tshark, one that needs the
packets dissected (`dns.qry.name contains x`) at least 5 times, by the wall
clock. The machine is shared, so the figures are the medians of the runs, with
the load average, and the CPU time of each side is printed beside them (the
server's threads for corvane, the child's rusage for tshark).
"""

import argparse
import glob
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pcap_index import write_capture  # noqa: E402
from results import Section  # noqa: E402

FILTERS = [
    ("index only", "tcp.port == 443", 100),
    ("dissection", 'dns.qry.name contains "x"', 5),
]


class Ipc:
    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                     bufsize=1 << 20)
        self.next = 0

    def call(self, cmd, args):
        self.next += 1
        self.proc.stdin.write((json.dumps({"id": self.next, "cmd": cmd, "args": args}) + "\n").encode())
        self.proc.stdin.flush()
        while True:
            reply = json.loads(self.proc.stdout.readline())
            if reply.get("id") == self.next:
                if "err" in reply:
                    sys.exit("%s: %s" % (cmd, reply["err"]))
                return reply["ok"]

    def cpu_seconds(self):
        # Every thread's time on a CPU, in nanoseconds: finer than the tick counts of /proc/PID/stat.
        total = 0
        for path in glob.glob("/proc/%d/task/*/schedstat" % self.proc.pid):
            try:
                with open(path) as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass  # a thread that ended meanwhile
        return total / 1e9

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def tshark_count(path, display_filter):
    # As the filter tests call it: no name resolution, no reassembly.
    start, used = time.perf_counter(), children_cpu()
    out = subprocess.run(["tshark", "-n", "-r", path, "-Y", display_filter, "-T", "fields", "-e", "frame.number",
                          "-o", "tcp.desegment_tcp_streams:FALSE"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    return time.perf_counter() - start, children_cpu() - used, out.count(b"\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build/release", help="the release build folder")
    ap.add_argument("--packets", type=int, default=500_000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep")
    args = ap.parse_args()
    ipc_binary = os.path.join(args.build, "bin", "corvane-ipc")
    if not os.access(ipc_binary, os.X_OK):
        sys.exit("%s: not found; build the release preset first" % ipc_binary)
    if shutil.which("tshark") is None:
        sys.exit("tshark: not found; run scripts/setup.sh")

    section = Section("pcap_filter", title=f"display filters on a seeded {args.packets}-packet capture beside tshark -Y")
    folder = tempfile.mkdtemp(prefix="corvane-bench-")
    try:
        path = args.keep or os.path.join(folder, "mixed.pcap")
        if not os.path.exists(path):
            write_capture(path, args.packets, args.seed)
        open(os.path.join(folder, "corvane.toml"), "w").close()
        open(os.path.join(folder, "config.toml"), "w").close()
        env = dict(os.environ, HOME=folder, CORVANE_INVENTORY=os.path.join(folder, "corvane.toml"),
                   CORVANE_CONFIG=os.path.join(folder, "config.toml"), CORVANE_PCAP_ENABLED="on")
        ipc = Ipc(ipc_binary, env)
        opened = ipc.call("pcap_open_file", {"path": path})
        capture = opened["capture_id"]
        print("capture: %d packets, %.1f MB" % (opened["packets"], os.path.getsize(path) / 1e6))
        failed = False
        for label, display_filter, target in FILTERS:
            ours, ours_cpu, theirs, theirs_cpu = [], [], [], []
            for _ in range(args.runs):
                start, used = time.perf_counter(), ipc.cpu_seconds()
                page = ipc.call("pcap_rows", {"captureId": capture, "filter": display_filter, "offset": 0,
                                              "limit": 100})
                ours.append(time.perf_counter() - start)
                ours_cpu.append(ipc.cpu_seconds() - used)
                seconds, cpu, counted = tshark_count(path, display_filter)
                theirs.append(seconds)
                theirs_cpu.append(cpu)
                if page["total_matched"] != counted:
                    print("  %s: corvane matched %d packets, tshark %d" % (display_filter, page["total_matched"],
                                                                          counted))
                    failed = True
            ratio = statistics.median(theirs) / statistics.median(ours)
            cpu_ratio = statistics.median(theirs_cpu) / max(statistics.median(ours_cpu), 1e-6)
            print("  %-10s %-28s %d matched" % (label, display_filter, page["total_matched"]))
            print("    wall: corvane %8.4f s  tshark -Y %7.2f s  %7.1fx faster (target >= %dx) %s"
                  % (statistics.median(ours), statistics.median(theirs), ratio, target,
                     "ok" if ratio >= target else "UNDER"))
            print("    CPU:  corvane %8.4f s  tshark -Y %7.2f s  %7.1fx"
                  % (statistics.median(ours_cpu), statistics.median(theirs_cpu), cpu_ratio))
            print("    load average: %.2f %.2f %.2f on %d cores" % (*os.getloadavg(), os.cpu_count()))
            section.ratio(f"`{display_filter}` ({label}), speed by the wall clock", "`tshark -Y`",
                          [t / o for o, t in zip(ours, theirs)], target=f"at least {target}×", better="higher")
            section.ratio(f"`{display_filter}` ({label}), speed by CPU time", "`tshark -Y`",
                          [t / max(o, 1e-6) for o, t in zip(ours_cpu, theirs_cpu)], better="higher")
        ipc.close()
        section.write()
        return 1 if failed else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
