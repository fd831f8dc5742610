#!/usr/bin/env python3
"""A loopback UDP flood recorded at once by a live capture of the core and by
tcpdump run directly with the same arguments.

    bench/capture_flood.py [--ipc build/release/bin/corvane-ipc] [--count 500000] [--size 64]

Starts a capture on `lo` through `pcap_capture_start` (filter "udp port P")
in a fresh corvane-ipc, reads the argument vector of the tcpdump it runs from
/proc, and starts a second tcpdump with exactly those arguments but its own
output file. Once both listen, one sender sends COUNT datagrams of SIZE bytes
to P as fast as it can. The core's capture is stopped with
`pcap_capture_stop` (its reply's packet count), the direct one with TERM (its
file counted by capinfos). Printed: both counts, the ratio (target: at least
0.99x tcpdump's) and the load average. Needs root (capture on lo). The
machine is shared, so the figure is read, not asserted."""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results import Section  # noqa: E402


class Ipc:
    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next = 0
        self.lock = threading.Condition()
        self.replies = {}
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            with self.lock:
                if "event" not in msg:
                    self.replies[msg.get("id")] = msg
                    self.lock.notify_all()

    def call(self, cmd, args=None, timeout=120):
        self.next += 1
        key = self.next
        self.proc.stdin.write((json.dumps({"id": key, "cmd": cmd, "args": args or {}}) + "\n").encode())
        self.proc.stdin.flush()
        with self.lock:
            if not self.lock.wait_for(lambda: key in self.replies, timeout):
                raise SystemExit(f"{cmd}: no reply")
            reply = self.replies.pop(key)
        if "err" in reply:
            raise SystemExit(f"{cmd}: {reply['err']}")
        return reply["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def tcpdump_argv_naming(needle):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == "tcpdump" and any(needle in a for a in argv):
            return argv
    return None


def capinfos_packets(path):
    out = subprocess.run(["capinfos", "-T", "-r", "-c", "-M", path], capture_output=True, text=True, check=True)
    return int(out.stdout.strip().rsplit("\t", 1)[1])


def flood(port, count, size):
    payload = b"f" * size
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("127.0.0.1", port))
        send = s.send
        for _ in range(count):
            send(payload)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ipc", default="build/release/bin/corvane-ipc")
    ap.add_argument("--count", type=int, default=500000)
    ap.add_argument("--size", type=int, default=64)
    opts = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("capture_flood: needs root to capture on lo")
    section = Section("capture_flood", title="a loopback UDP flood recorded through corvane-ipc and by tcpdump at once")

    with tempfile.TemporaryDirectory(prefix="capture-flood-") as tmp:
        ours_dir = os.path.join(tmp, "captures")
        env = dict(os.environ, CORVANE_CONFIG=os.path.join(tmp, "config.toml"), HOME=os.path.join(tmp, "home"),
                   CORVANE_PCAP_ENABLED="", CORVANE_PCAP_DIR=ours_dir)
        # A bound socket that never reads: no "port unreachable" answers the
        # flood, whose datagrams the full receive buffer then drops.
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.bind(("127.0.0.1", 0))
        port = sink.getsockname()[1]
        # One file for the whole flood, so the stop's packet count is all of it.
        request = {"interface": "lo", "bpf": f"udp port {port}", "snaplen": 262144, "max_file_mb": 1000,
                   "max_files": 2, "max_duration_secs": 0}
        ipc = Ipc(opts.ipc, env)
        direct = None
        try:
            capture_id = ipc.call("pcap_capture_start", {"request": request})
            argv = tcpdump_argv_naming(ours_dir)
            if not argv:
                sys.exit("capture_flood: the core's tcpdump is not running")
            out_at = argv.index("-w") + 1
            direct_file = os.path.join(tmp, "direct.pcap")
            direct_argv = ["tcpdump"] + argv[1:out_at] + [direct_file] + argv[out_at + 1:]
            direct = subprocess.Popen(direct_argv, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if "listening on" not in direct.stderr.readline():
                sys.exit("capture_flood: tcpdump did not start")
            print("tcpdump arguments: " + " ".join(argv[1:]))

            started = time.monotonic()
            flood(port, opts.count, opts.size)
            secs = time.monotonic() - started
            load = os.getloadavg()
            # Let both drain the kernel's buffers before they are told to end.
            time.sleep(1)
            ours = ipc.call("pcap_capture_stop", {"captureId": capture_id})["packets"]
            direct.send_signal(signal.SIGTERM)
            direct.wait(timeout=30)
            theirs = capinfos_packets(direct_file + "0")
        finally:
            if direct and direct.poll() is None:
                direct.kill()
            ipc.close()
            sink.close()

    ratio = ours / theirs if theirs else float("nan")
    print(f"sent {opts.count} datagrams of {opts.size} bytes in {secs:.2f} s ({opts.count / secs:,.0f}/s)")
    print(f"packets: corvane {ours}, tcpdump {theirs}, ratio {ratio:.4f} (target >= 0.99)")
    print(f"load average: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    section.ratio(f"packets kept of {opts.count} datagrams of {opts.size} bytes", "tcpdump run with the same arguments",
                  [ratio], target="at least 0.99×", better="higher")
    section.write()


if __name__ == "__main__":
    main()
