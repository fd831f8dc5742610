#!/usr/bin/env python3
"""A large inventory through the headless driver, request to reply line.

    bench/inventory_ipc.py [--ipc build/release/bin/corvane-ipc]
                           [--floor build/release/bin/toml-parse-floor]
                           [--devices 20000] [--calls 20] [--starts 5]

Writes an inventory of DEVICES devices (the generator of the device-list
benchmark), then times, in fresh corvane-ipc processes: start-up, from the
process's start to its reply to a first list_groups (the file read and
checked); and in one process, list_devices and update_device (one field of one
device changed back and forth), each from writing the request line to reading
the whole reply line. Printed beside them: toml++'s parse of the same file
(toml-parse-floor) and the targets. The machine is shared, so the figures are
read, not asserted; the load average is printed beside them."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "app", "tests", "desktop"))
import case_reply  # noqa: E402
from results import Section  # noqa: E402

LIST_TARGET_MS = 100.0
UPDATE_TARGET_MS = 60.0
STARTUP_SLACK_MS = 300.0


class Ipc:
    def __init__(self, binary, env):
        # Reply lines of megabytes are read in large pieces, not in the default 8 KiB.
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, bufsize=1 << 20)
        self.next = 0

    def call_raw(self, cmd, args):
        """The reply line as bytes and the seconds from request to its end."""
        self.next += 1
        line = json.dumps({"id": self.next, "cmd": cmd, "args": args}).encode() + b"\n"
        prefix = b'{"id":%d,' % self.next
        start = time.perf_counter()
        self.proc.stdin.write(line)
        self.proc.stdin.flush()
        while True:
            reply = self.proc.stdout.readline()
            if not reply:
                raise RuntimeError(f"corvane-ipc ended before answering {cmd}")
            if reply.startswith(prefix):
                return reply, time.perf_counter() - start

    def call(self, cmd, args):
        reply, seconds = self.call_raw(cmd, args)
        reply = json.loads(reply)
        assert "ok" in reply, reply
        return reply["ok"], seconds

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait() == 0


def environment(tmp, inventory):
    open(os.path.join(tmp, "config.toml"), "w").close()
    return dict(os.environ, CORVANE_INVENTORY=inventory, CORVANE_CONFIG=os.path.join(tmp, "config.toml"),
                CORVANE_KNOWN_HOSTS=os.path.join(tmp, "known_hosts.toml"), HOME=tmp)


def start_up(binary, env):
    """Seconds from starting the process to its first reply."""
    start = time.perf_counter()
    ipc = Ipc(binary, env)
    ipc.call("list_groups", {})
    seconds = time.perf_counter() - start
    ipc.close()
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ipc", default="build/release/bin/corvane-ipc")
    parser.add_argument("--floor", default="build/release/bin/toml-parse-floor")
    parser.add_argument("--devices", type=int, default=20000)
    parser.add_argument("--calls", type=int, default=20)
    parser.add_argument("--starts", type=int, default=5)
    args = parser.parse_args()
    section = Section("inventory_ipc", title=f"{args.devices} devices through corvane-ipc, request to reply line")
    tmp = tempfile.mkdtemp()
    try:
        inventory = case_reply.write_inventory(tmp, args.devices)
        env = environment(tmp, inventory)
        floor = float(subprocess.run([args.floor, inventory, str(args.starts)], check=True, capture_output=True,
                                     text=True).stdout)
        starts = [start_up(args.ipc, env) * 1000 for _ in range(args.starts)]

        ipc = Ipc(args.ipc, env)
        rows, _ = ipc.call("list_devices", {})
        assert len(rows) == args.devices, len(rows)
        listed = []
        size = 0
        for _ in range(args.calls):
            reply, seconds = ipc.call_raw("list_devices", {})
            size = len(reply)
            listed.append(seconds * 1000)
        # One device's input as the page sends it back: its row, with a host
        # that changes on every call so that each one writes the file.
        device = {k: v for k, v in rows[args.devices // 2].items() if v is not None}
        updated = []
        for n in range(args.calls):
            device["host"] = f"192.0.2.{n % 2 + 1}"
            reply, seconds = ipc.call("update_device", {"id": device["id"], "input": device})
            updated.append(seconds * 1000)
        ipc.close()

        startup_target = 2 * floor + STARTUP_SLACK_MS
        print(f"inventory through corvane-ipc: {args.devices} devices ({os.path.getsize(inventory) / 1e6:.1f} MB "
              f"file, {size / 1e6:.1f} MB reply); load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        for label, times, target in (("list_devices", listed, LIST_TARGET_MS),
                                     ("update_device", updated, UPDATE_TARGET_MS),
                                     ("start-up", starts, startup_target)):
            median = statistics.median(times)
            print(f"  {label:<14} median {median:8.1f} ms ({min(times):.1f}-{max(times):.1f})   target < "
                  f"{target:.0f} ms {'ok' if median < target else 'OVER'}")
        print(f"  toml++ parse of the same file: median {floor:.1f} ms (start-up target: 2x it + "
              f"{STARTUP_SLACK_MS:.0f} ms)")
        section.ratio("start-up, time", "toml++'s parse of the same file", [t / floor for t in starts],
                      target=f"2× + {STARTUP_SLACK_MS:.0f} ms ({startup_target:.0f} ms)")
        section.value("start-up", starts, "ms", target=f"under {startup_target:.0f} ms")
        section.value("list_devices", listed, "ms", target=f"under {LIST_TARGET_MS:.0f} ms")
        section.value("update_device (two file syncs)", updated, "ms", target=f"under {UPDATE_TARGET_MS:.0f} ms")
        section.write()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
