#!/usr/bin/env python3
"""Writes the list of the program's functions that start-up runs, for the linker
to place together at the head of the text.

    scripts/startup_order.py [--binary build/release/bin/corvane] [--seconds 100]
                             [--out app/main/startup-order.txt]

Starts the program under callgrind with an X server and a D-Bus session of its
own and a fresh home folder, lets it show its window and the interface and sit
idle, and lists every function of the program's own binary that ran. Without
the list, the code start-up runs is spread over most of the text, and every
page it touches maps its neighbours with it: a window at rest holds most of the
binary. Functions missing from the list (renamed since) are only left in place,
so the list is refreshed now and then, not on every change."""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time


def start_x():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        display = ":" + f.readline().strip()
    return proc, display


def functions_of(profile, binary_name):
    """The functions of one object file in a callgrind profile (names as compressed by it)."""
    objects, names, current, out = {}, {}, None, set()
    pattern = re.compile(r"(c?ob|c?fn)=\((\d+)\)(?: (.*))?")
    with open(profile, errors="replace") as f:
        for line in f:
            m = pattern.match(line.rstrip("\n"))
            if not m:
                continue
            kind, key, name = m.groups()
            table = objects if kind.endswith("ob") else names
            if name:
                table[key] = name
            if kind == "ob":
                current = objects[key]
            elif kind == "fn" and current and os.path.basename(current) == binary_name:
                # A recursive call's deeper levels carry a 'N suffix; code with
                # no symbol shows as its address or a placeholder in parentheses.
                name = names[key].split("'")[0]
                if not name.startswith(("(", "0x")):
                    out.add(name)
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(here, "..", "build", "release", "bin", "corvane"))
    ap.add_argument("--seconds", type=float, default=100.0, help="how long the program runs under callgrind")
    ap.add_argument("--out", default=os.path.join(here, "..", "app", "main", "startup-order.txt"))
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)

    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ)
        for d in ("home", "config", "data", "cache", "state", "runtime"):
            os.makedirs(os.path.join(tmp, d), mode=0o700)
        env.update(HOME=os.path.join(tmp, "home"), XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                   XDG_DATA_HOME=os.path.join(tmp, "data"), XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                   XDG_STATE_HOME=os.path.join(tmp, "state"), XDG_RUNTIME_DIR=os.path.join(tmp, "runtime"))
        xserver, display = start_x()
        env["DISPLAY"] = display
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        profile = os.path.join(tmp, "callgrind.out")
        app = subprocess.Popen(["valgrind", "--tool=callgrind", "--demangle=no", "--dump-instr=no",
                                f"--callgrind-out-file={profile}", binary],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(args.seconds)
            subprocess.run(["callgrind_control", "--dump", str(app.pid)], stdout=subprocess.DEVNULL, check=True)
            time.sleep(5)
        finally:
            app.terminate()
            try:
                app.wait(timeout=30)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
            for p in (bus, xserver):
                p.terminate()
                p.wait()
        dumps = [os.path.join(tmp, f) for f in os.listdir(tmp) if f.startswith("callgrind.out")]
        functions = set()
        for d in dumps:
            functions |= functions_of(d, os.path.basename(binary))
    if not functions:
        sys.exit("startup_order: no functions of the program in the profile")
    with open(args.out, "w") as f:
        f.write("".join(name + "\n" for name in sorted(functions)))
    print(f"startup_order: {len(functions)} functions -> {args.out}")


if __name__ == "__main__":
    main()
