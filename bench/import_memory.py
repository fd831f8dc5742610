#!/usr/bin/env python3
"""The peak memory of an import preview of a file at the size limit (64 MiB),
through corvane-ipc as the interface asks for one.

    bench/import_memory.py [--ipc build/release/bin/corvane-ipc] [--runs 1] [--case NAME ...]

Each case writes a 64 MiB file whose every few bytes would be a row or a
warning, starts a driver of its own on a small inventory, asks for the
preview once the inventory is loaded, and reads the driver's peak resident
memory (VmHWM) before it ends. The figure is the whole process: the program's
own start-up, the file read, the reader, the reply's text and its line on
stdout. A preview of more devices than the inventory could hold is refused
before its rows are built; the rest are answered. Target: under 512 MiB."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results import Section  # noqa: E402

SIZE = 64 << 20
TARGET_MIB = 512
INVENTORY = """[auth.lab]
username = "netops"
secret = { backend = "keyring", key = "lab" }

[[device]]
id = "core"
host = "192.0.2.1"
vendor = "junos"
auth = "lab"
"""


def filled(head, line, size=SIZE):
    """HEAD, then LINE as often as it fits in SIZE bytes."""
    return head + line * ((size - len(head)) // len(line))


def widest_rows():
    """As many rows as the inventory takes, their imported texts just under the
    inventory's 4 MiB, each padded to 64 MiB in all with a column no reader
    takes: the largest preview that is answered rather than refused."""
    rows = 76000
    width = (SIZE - 64) // rows
    body = ["name,host,username,group,notes\n"]
    for i in range(rows):
        line = f"d{i:05d},h{i:05d}.{'x' * 23},operator,group-{i % 100:02d},"
        body.append(line + "n" * (width - len(line) - 1) + "\n")
    return "".join(body)


CASES = {
    # (source, body maker)
    "csv-one-character-rows": ("csv", lambda: filled("host\n", "a\n")),
    "csv-rows-without-a-host": ("csv", lambda: filled("name,host\n", "a\n")),
    "csv-widest-rows": ("csv", widest_rows),
    # Every byte comes back escaped six times over, and again in the row's refusal.
    "csv-a-host-of-nul-bytes": ("csv", lambda: "host\n" + "\0" * (SIZE - 6) + "\n"),
    "ssh-config-one-host-per-line": ("ssh_config", lambda: filled("", "Host a\n")),
    "ssh-config-defaults-blocks": ("ssh_config", lambda: filled("", "Host *\n")),
    "securecrt-empty-elements": ("secure_crt",
                                 lambda: filled("<VanDyke>", "<a/>", SIZE - 16) + "</VanDyke>"),
}


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM")


def measure(ipc, tmp, source, path):
    env = dict(os.environ, CORVANE_INVENTORY=os.path.join(tmp, "corvane.toml"),
               CORVANE_CONFIG=os.path.join(tmp, "config.toml"), HOME=tmp)
    proc = subprocess.Popen([ipc], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, bufsize=1 << 20)
    try:
        def call(n, cmd, call_args):
            proc.stdin.write((json.dumps({"id": n, "cmd": cmd, "args": call_args}) + "\n").encode())
            proc.stdin.flush()
            while True:
                line = proc.stdout.readline()
                if not line:
                    raise RuntimeError(f"corvane-ipc ended (status {proc.wait()})")
                reply = json.loads(line)
                if reply.get("id") == n:
                    return reply, len(line)

        assert "ok" in call(1, "list_devices", {})[0]
        before = peak_mib(proc.pid)
        start = time.perf_counter()
        reply, reply_bytes = call(2, "preview_import", {"source": source, "path": path})
        seconds = time.perf_counter() - start
        peak = peak_mib(proc.pid)
        return before, peak, seconds, reply, reply_bytes
    finally:
        proc.stdin.close()
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ipc", default="build/release/bin/corvane-ipc")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--case", action="append", choices=sorted(CASES), help="one case (repeatable)")
    args = parser.parse_args()
    if not os.access(args.ipc, os.X_OK):
        sys.exit(f"import memory: no program at {args.ipc}; build it first (./dev bench builds it)")
    names = args.case or list(CASES)
    section = Section("import_memory", title="the peak memory of a preview of a 64 MiB file through corvane-ipc")
    print(f"import preview of 64 MiB files; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    over = []
    tmp = tempfile.mkdtemp()
    try:
        with open(os.path.join(tmp, "corvane.toml"), "w") as f:
            f.write(INVENTORY)
        open(os.path.join(tmp, "config.toml"), "w").close()
        path = os.path.join(tmp, "big")
        for name in names:
            source, make = CASES[name]
            with open(path, "w") as f:
                f.write(make())
            size = os.path.getsize(path)
            assert size <= SIZE, f"{name}: {size} bytes, over the limit"
            peaks = []
            for _ in range(args.runs):
                before, peak, seconds, reply, reply_bytes = measure(args.ipc, tmp, source, path)
                peaks.append(peak)
                if "ok" in reply:
                    what = (f"previewed: {len(reply['ok']['rows'])} rows, {len(reply['ok']['warnings'])} warnings, "
                            f"a {reply_bytes / 1e6:.1f} MB reply")
                else:
                    what = f"refused: {reply['err'][:90]}"
                print(f"  {name:<30} peak {peak:6.0f} MiB (loaded {before:4.0f} MiB) in {seconds:5.1f} s  {what}")
            if max(peaks) >= TARGET_MIB:
                over.append(name)
            section.value(f"{name} ({source}), peak memory", peaks, "MiB", target=f"under {TARGET_MIB} MiB")
            os.remove(path)
        section.note("Peak resident memory (VmHWM) of the whole driver, start-up included, from a file of "
                     f"{SIZE} bytes; one driver per case.")
        section.write()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if over:
        print(f"over {TARGET_MIB} MiB: {', '.join(over)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
