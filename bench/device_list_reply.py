#!/usr/bin/env python3
"""The device list of a large inventory as the page receives it, in the real window.

    bench/device_list_reply.py [--binary build/release/bin/corvane-bench-window]
                               [--compare OTHER_BUILD ...] [--devices 20000] [--calls 10] [--runs 2]

Starts the program (a build that lets WebKitWebDriver drive its window) under an
X server and a D-Bus session of its own, with an inventory of DEVICES devices,
waits for the interface, then from the page calls list_devices CALLS times one
after the other, the way the interface's bridge does. Printed per build: the
median time from posting the call to the promise resolving with the reply text,
and with the page's JSON.parse of it (what the interface's invoke() waits for),
beside the core's target for the call. With --compare, other builds (an earlier
one, say) are measured run for run beside it, and the rows each received must
be the same. The machine is shared, so the times are read, not asserted; rows
that differ are a failure."""

import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "app", "tests", "desktop"))
import harness  # noqa: E402
import case_reply  # noqa: E402
from results import Section  # noqa: E402

TARGET_MS = 50.0  # list_devices of 20,000 devices, core time


def measure(binary, inventory, args):
    """(times, what the checks need of the rows) of one program run."""
    tmp = harness.temp_dir()
    env = harness.isolated_env(tmp)
    env["CORVANE_INVENTORY"] = inventory
    desktop = harness.Desktop(binary, env)
    try:
        _, driver = desktop.start_rendered()
        # The interface renders every device it fetched at start; the calls are
        # timed once that is done, after one call to warm up.
        case_reply.wait_until_idle(driver)
        case_reply.time_list_devices(driver, 1)
        times = case_reply.time_list_devices(driver, args.calls)
        return times, case_reply.last_reply(driver)
    finally:
        desktop.stop()
        harness.remove(tmp)


def inner(args):
    tmp = harness.temp_dir()
    section = Section("device_list_reply", title=f"list_devices of {args.devices} devices from the real window's page")
    try:
        inventory = case_reply.write_inventory(tmp, args.devices)
        size = os.path.getsize(inventory) / 1e6
        builds = [args.binary] + args.compare
        label = {b: "program" if n == 0 else f"other {n}" for n, b in enumerate(builds)}
        print(f"device list: {args.devices} devices ({size:.1f} MB file), {args.calls} calls per run, "
              f"{args.runs} runs; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        times = {b: [] for b in builds}
        rows = {}
        for run in range(args.runs):
            for b in builds:
                t, r = measure(b, inventory, args)
                times[b] += t
                case_reply.check_reply(r, args.devices)
                if b in rows:
                    assert r["digest"] == rows[b], f"{b}: the rows changed between runs"
                rows[b] = r["digest"]
                print(f"run {run + 1} {label[b]:<8}: round trip median {statistics.median(x[0] for x in t):.1f} ms,"
                      f" with the page's parse {statistics.median(x[0] + x[1] for x in t):.1f} ms  {b}")
        for b in builds:
            trip = [x[0] for x in times[b]]
            whole = [x[0] + x[1] for x in times[b]]
            print(f"summary {label[b]:<8}: list_devices from the page, invoke to promise resolved: median {statistics.median(trip):.1f} ms "
                  f"({min(trip):.1f}-{max(trip):.1f}); with the page's JSON.parse {statistics.median(whole):.1f} ms "
                  f"({min(whole):.1f}-{max(whole):.1f}); the core's target for the call < {TARGET_MS:.0f} ms  {b}")
        for b in args.compare:
            assert rows[b] == rows[args.binary], f"the rows of {b} differ from those of {args.binary}"
        if args.compare:
            print(f"rows: the same {args.devices} rows from every build (digest {rows[args.binary]})")
        section.value("invoke to promise resolved", [x[0] for x in times[args.binary]], "ms",
                      target=f"the core's share under {TARGET_MS:.0f} ms")
        section.value("with the page's JSON.parse", [x[0] + x[1] for x in times[args.binary]], "ms")
        for n, b in enumerate(args.compare, start=1):
            section.ratio("with the page's JSON.parse, time", f"another build ({b})",
                          [(o[0] + o[1]) / (t[0] + t[1]) for o, t in zip(times[args.binary], times[b])])
        section.write()
        return 0
    finally:
        harness.remove(tmp)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "build", "release", "bin", "corvane-bench-window"))
    ap.add_argument("--compare", action="append", default=[], metavar="BINARY",
                    help="another build measured run for run beside it; its rows must be the same")
    ap.add_argument("--devices", type=int, default=20000)
    ap.add_argument("--calls", type=int, default=10)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.binary = os.path.realpath(args.binary)
    args.compare = [os.path.realpath(b) for b in args.compare]
    for b in [args.binary] + args.compare:
        if not os.access(b, os.X_OK):
            sys.exit(f"device list: no program at {b}; build it first (./dev bench builds it)")
    if args.inner:
        return inner(args)
    return harness.rerun_in_session(__file__)


if __name__ == "__main__":
    sys.exit(main())
