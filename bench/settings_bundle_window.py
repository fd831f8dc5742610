#!/usr/bin/env python3
"""A 20,000-device settings bundle imported through the real window's Import,
beside toml++'s parse of the inventory it wrote.

    bench/settings_bundle_window.py [--binary build/release/bin/corvane-bench-window]
                                    [--ipc build/release/bin/corvane-ipc]
                                    [--floor build/release/bin/toml-parse-floor]
                                    [--devices 20000] [--runs 5]

Exports a bundle of DEVICES devices through the headless driver (as the page's
Export does), then, per run, starts the program under an X server and a D-Bus
session of its own over fresh configuration folders whose inventory holds only
the same auth profiles, opens Settings, General, "Import…", types the bundle's
path into the toolkit's file dialog and presses Return: the run's time goes
from that key press to the frame after the window shows the import done (the
toast "Settings imported" saying DEVICES connections, and the device tree
holding the DEVICES devices' rows, those in view drawn). Within it, from the page's own clock: the dialog's
answer reaching the page, each command's request to its reply
(import_settings_bundle, import_connections, the device list read again) and
the page's part. Each run is followed by toml++'s parse of the inventory that
run wrote (toml-parse-floor), so the two alternate; the ratio is per run. The
machine is shared, so the figures are read, not asserted; the load average is
printed at the start, after each run and at the end."""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "app", "tests", "desktop"))
import case_bundle  # noqa: E402
import case_reply  # noqa: E402
import harness  # noqa: E402
from harness import wait_for, xdotool  # noqa: E402
from results import Section  # noqa: E402
from settings_bundle import export_bundle  # noqa: E402

TARGET_RATIO = 4.0

# The page's clock for each step of the import: the open dialog's answer, each
# command from its message posted to its reply, and the frame after the toast
# and every row are shown. Wall-clock times (timeOrigin + now), so the key press
# taken in Python lines up with them.
WATCH = """
const [devices] = arguments;
const now = () => performance.timeOrigin + performance.now();
const bench = { chosen: null, spans: {}, shown: null, painted: null, rows: 0 };
window.__bundleBench = bench;
if (!window.__bundleTimer) {
  window.__bundleTimer = true;
  const h = window.webkit.messageHandlers.corvane;
  const post = h.postMessage.bind(h);
  h.postMessage = (m) => {
    const asked = now();
    const reply = post(m);
    const b = window.__bundleBench;
    let name = null;
    if (typeof m === 'string') {
      if (m.includes('"plugin":"dialog"')) name = 'dialog';
      else {
        const cmd = /"cmd":"(\\w+)"/.exec(m);
        if (cmd) name = cmd[1];
      }
    }
    if (b && name) {
      reply.then(() => {
        const t = now();
        if (name === 'dialog') b.chosen = t;
        // The first of each after the choice: the import's own calls.
        else if (b.chosen !== null && !b.spans[name]) b.spans[name] = [asked, t];
      }, () => {});
    }
    return reply;
  };
}
const want = `${devices} connections imported`;
const toast = () => [...document.querySelectorAll('[data-sonner-toast]')]
  .some((t) => t.textContent.includes('Settings imported') && t.textContent.includes(want));
const poll = () => requestAnimationFrame(() => {
  if (bench.chosen === null || !toast()) return poll();
  if (bench.shown === null) bench.shown = now();
  // The tree draws only the rows in view; it holds them all.
  const tree = document.querySelector('.device-tree');
  bench.rows = tree && tree.querySelector('.device-row') ? Number(tree.dataset.rows) : 0;
  if (bench.rows < devices) return poll();
  requestAnimationFrame(() => { bench.painted = now(); });
});
poll();
return true;
"""


def fresh_inventory(desktop, root):
    """Configuration folders of their own whose inventory holds only the auth
    profiles the bundle's devices name."""
    inventory = case_bundle.fresh_machine(desktop, root)
    with open(inventory, "w", encoding="utf-8") as f:
        f.write(case_reply.inventory_text(0))
    return inventory


def confirm(desktop, path):
    """Types PATH into the open dialog and presses Return; the wall-clock time of
    the Return that closed it."""
    find = lambda: case_bundle.shown_dialogs(desktop, "Import Corvane settings")  # noqa: E731
    window = wait_for("the import dialog", find)[0]
    xdotool(desktop.env, "windowfocus", "--sync", window, check=False)
    xdotool(desktop.env, "key", "--clearmodifiers", "ctrl+l", check=False)
    xdotool(desktop.env, "key", "--clearmodifiers", "ctrl+a", check=False)
    xdotool(desktop.env, "type", "--delay", "5", path, check=False)
    # Let the location bar's completion settle, so the Return is taken as the
    # choice; one it swallowed is sent again (the last one is the confirmation).
    time.sleep(1.0)
    for attempt in range(40):
        pressed = time.time()
        xdotool(desktop.env, "key", "--window", window, "Return", check=False)
        try:
            wait_for("the dialog to close", lambda: not find(), deadline=1.5, step=0.02)
            return pressed
        except AssertionError:
            if attempt % 8 == 7:
                xdotool(desktop.env, "key", "--clearmodifiers", "ctrl+a", check=False)
                xdotool(desktop.env, "type", "--delay", "5", path, check=False)
    raise AssertionError(f"the file dialog never took {path}")


def one_run(desktop, root, bundle, devices):
    from desktop_test import attach
    inventory = fresh_inventory(desktop, root)
    app, driver = attach(desktop)
    try:
        case_bundle.open_general(driver)
        assert driver.script(WATCH, devices)
        driver.click(case_bundle.bundle_button(driver, "Import…"))
        pressed = confirm(desktop, bundle)
        b = wait_for("the import shown done", lambda: driver.script(
            "const b = window.__bundleBench; return b.painted !== null ? b : null;"), deadline=600, step=0.1)
        assert app.poll() is None, "the program ended"
        added = case_bundle.devices_of(inventory)
        assert len(added) == devices, len(added)
    finally:
        desktop.stop()
        desktop.procs.clear()
    spans = {k: (v[1] - v[0]) / 1000 for k, v in b["spans"].items()}
    return {
        "whole": (b["painted"] / 1000) - pressed,
        "dialog": b["chosen"] / 1000 - pressed,
        "toast": (b["shown"] - b["chosen"]) / 1000,
        "painted": (b["painted"] - b["chosen"]) / 1000,
        "spans": spans,
    }, inventory


def floor_ms(floor, inventory):
    return float(subprocess.run([floor, inventory, "5"], check=True, capture_output=True, text=True).stdout)


def inner(args):
    tmp = harness.temp_dir()
    env = harness.isolated_env(tmp)
    env.pop("CORVANE_INVENTORY", None)
    desktop = harness.Desktop(os.path.abspath(args.binary), env)
    try:
        # The command as it was given, not its rerun inside the session.
        command = " ".join(["bench/settings_bundle_window.py", *(a for a in sys.argv[1:] if a != "--inner")])
        section = Section("settings_bundle_window", command,
                          title=f"a {args.devices}-device settings bundle imported through the real window's Import")
        load_before = os.getloadavg()
        source = os.path.join(tmp, "source")
        os.makedirs(source)
        # A folder of its own, so the dialog's completion has nothing else to offer.
        shared = os.path.join(tmp, "shared")
        os.makedirs(shared)
        bundle = os.path.join(shared, "bundle.json")
        export_bundle(os.path.abspath(args.ipc), source, args.devices, bundle)
        print(f"settings bundle through the window's Import: {args.devices} devices, "
              f"{os.path.getsize(bundle) / 1e6:.1f} MB bundle, {args.runs} runs, {args.binary}", flush=True)
        runs, floors = [], []
        for n in range(args.runs):
            r, inventory = one_run(desktop, os.path.join(tmp, f"run{n}"), bundle, args.devices)
            floors.append(floor_ms(args.floor, inventory))
            runs.append(r)
            s = r["spans"]
            print(f"run {n + 1}: Return to done {r['whole'] * 1000:.0f} ms (dialog answer {r['dialog'] * 1000:.0f} ms, "
                  f"toast {r['toast'] * 1000:.0f} ms, rows painted {r['painted'] * 1000:.0f} ms after it); "
                  + ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in s.items())
                  + f"; toml++ {floors[-1]:.1f} ms; ratio {r['whole'] * 1000 / floors[-1]:.2f}x; "
                  f"load {os.getloadavg()[0]:.1f}", flush=True)
        load_after = os.getloadavg()
        whole = [r["whole"] * 1000 for r in runs]
        ratios = [w / f for w, f in zip(whole, floors)]
        print(f"Return to done: median {statistics.median(whole):.0f} ms ({min(whole):.0f}-{max(whole):.0f}); "
              f"toml++ median {statistics.median(floors):.1f} ms; ratio median {statistics.median(ratios):.2f}x "
              f"(target at most {TARGET_RATIO:.0f}x: {'met' if statistics.median(ratios) <= TARGET_RATIO else 'not met'})")
        print("load average before: {:.2f} {:.2f} {:.2f}, after: {:.2f} {:.2f} {:.2f}".format(*load_before, *load_after))
        section.ratio("Return in the dialog to the import shown done, time", "toml++'s parse of the written inventory",
                      ratios, target=f"at most {TARGET_RATIO:.0f}×")
        section.value("Return in the dialog to the import shown done", whole, "ms")
        section.value("of which the dialog's answer reaching the page", [r["dialog"] * 1000 for r in runs], "ms")
        for name in ("import_settings_bundle", "import_connections", "list_devices"):
            got = [r["spans"][name] * 1000 for r in runs if name in r["spans"]]
            if got:
                section.value(f"of which {name}, message to reply in the page", got, "ms")
        section.value("toml++'s parse of the written inventory", floors, "ms")
        section.write()
        return 0
    finally:
        desktop.stop()
        harness.remove(tmp)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/release/bin/corvane-bench-window")
    parser.add_argument("--ipc", default="build/release/bin/corvane-ipc")
    parser.add_argument("--floor", default="build/release/bin/toml-parse-floor")
    parser.add_argument("--devices", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=5)
    return harness.run_in_session(__file__, parser, inner)


if __name__ == "__main__":
    sys.exit(main())
