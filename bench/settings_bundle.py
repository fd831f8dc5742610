#!/usr/bin/env python3
"""A settings bundle of a large inventory imported through the headless driver.

    bench/settings_bundle.py [--ipc build/release/bin/corvane-ipc]
                             [--floor build/release/bin/toml-parse-floor]
                             [--devices 20000] [--runs 3]

Exports a bundle of DEVICES devices (the inventory benchmark's generator) as the
page does: the rows of list_devices cut to the bundle's fields, with a
preferences text. Then, in fresh corvane-ipc processes over an inventory that
holds only the same auth profiles, times what the page's "Import…" does, from
the import_settings_bundle request to the import_connections reply, the devices
text parsed in between. The core's figure is the two requests' times from
request to reply, summed; the client's parse of the devices text between them
is printed beside it, not counted. Printed beside it: toml++'s parse of the
inventory the import wrote (toml-parse-floor) and the target, at most 4x that. The machine is
shared, so the figures are read, not asserted; the load average is printed."""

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
from inventory_ipc import Ipc, environment  # noqa: E402
from results import Section  # noqa: E402

TARGET_RATIO = 4.0
# What the page's export keeps of each device row.
BUNDLE_FIELDS = ("id", "host", "port", "vendor", "group", "color", "tags", "auth", "syntax_highlighting",
                 "quick_copy_paste", "netbox_id", "jump_via")


def export_bundle(binary, folder, devices, bundle):
    # The generator's odd tags hold line separators, which the inventory file
    # tolerates and a device edit or import refuses.
    case_reply.ODD_TAGS = []
    env = environment(folder, case_reply.write_inventory(folder, devices))
    ipc = Ipc(binary, env)
    rows, _ = ipc.call("list_devices", {})
    assert len(rows) == devices, len(rows)
    text = json.dumps([{k: row.get(k) for k in BUNDLE_FIELDS} for row in rows])
    ipc.call("export_settings_bundle", {"destination": bundle, "preferences": json.dumps({"themeId": "nord"}),
                                        "devices": text})
    ipc.close()


def import_bundle(binary, folder, devices, bundle):
    """Milliseconds of the two requests, each from its line written to its reply
    line read, summed; the split (the bundle read, its devices text parsed here,
    the import); and the inventory written."""
    inventory = case_reply.write_inventory(folder, 0)
    ipc = Ipc(binary, environment(folder, inventory))
    ipc.call("list_groups", {})
    # Each request is timed from its line written to its reply line read: the
    # client's own encoding of the 5 MB request and decoding of the reply are not
    # the core's (Python's json.dumps of the devices alone takes over 100 ms).
    reply, read_s = ipc.call_raw("import_settings_bundle", {"path": bundle})
    read = json.loads(reply)["ok"]
    parse_start = time.perf_counter()
    rows = json.loads(read["devices"])
    parse_ms = (time.perf_counter() - parse_start) * 1000
    reply, add_s = ipc.call_raw("import_connections", {"devices": rows})
    added = json.loads(reply)["ok"]
    ipc.close()
    assert len(rows) == devices, len(rows)
    assert added.get("added") == devices, added
    steps = (read_s * 1000, parse_ms, add_s * 1000)
    return steps[0] + steps[2], steps, inventory


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ipc", default="build/release/bin/corvane-ipc")
    parser.add_argument("--floor", default="build/release/bin/toml-parse-floor")
    parser.add_argument("--devices", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    section = Section("settings_bundle", title=f"a {args.devices}-device settings bundle imported through corvane-ipc")
    tmp = tempfile.mkdtemp()
    try:
        source = os.path.join(tmp, "source")
        os.mkdir(source)
        bundle = os.path.join(tmp, "bundle.json")
        export_bundle(args.ipc, source, args.devices, bundle)
        times = []
        steps = []
        for n in range(args.runs):
            target = os.path.join(tmp, f"target{n}")
            os.mkdir(target)
            ms, split, inventory = import_bundle(args.ipc, target, args.devices, bundle)
            times.append(ms)
            steps.append(split)
        floor = float(subprocess.run([args.floor, inventory, "5"], check=True, capture_output=True,
                                     text=True).stdout)
        median = statistics.median(times)
        print(f"settings bundle import through corvane-ipc: {args.devices} devices "
              f"({os.path.getsize(bundle) / 1e6:.1f} MB bundle, {os.path.getsize(inventory) / 1e6:.1f} MB "
              f"inventory written); load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        print(f"  import_settings_bundle + import_connections, request to reply, median {median:8.1f} ms "
              f"({min(times):.1f}-{max(times):.1f})")
        read_ms, parse_ms, import_ms = (statistics.median(s[i] for s in steps) for i in range(3))
        print(f"    of which (medians): import_settings_bundle {read_ms:.1f} ms, import_connections "
              f"{import_ms:.1f} ms (request written to reply read); not counted: the devices text parsed "
              f"here between them {parse_ms:.1f} ms")
        print(f"  toml++ parse of the written inventory: median {floor:.1f} ms; ratio {median / floor:.2f}x "
              f"(target at most {TARGET_RATIO:.0f}x) {'ok' if median <= TARGET_RATIO * floor else 'OVER'}")
        section.ratio("import_settings_bundle + import_connections, time", "toml++'s parse of the written inventory",
                      [t / floor for t in times], target=f"at most {TARGET_RATIO:.0f}×")
        section.value("the two requests, request to reply", times, "ms")
        section.write()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
