#!/usr/bin/env python3
"""A 20,000-entry remote folder in the file transfer pane of the real window,
beside OpenSSH's sftp listing the same folder.

    bench/files_listing.py [--binary build/release/bin/corvane-bench-window] [--entries 20000] [--runs 5]

Starts the program under an X server and a D-Bus session of its own, with
OpenSSH's sshd and sftp-server on loopback and an inventory of one device
pointing at it; opens file transfer from the Files sidebar (trusting the host
key), then for each run types a folder's path into the remote path field with
real key presses and times, in the page, from the field's submit to the frame
after the folder's first row is in the list (its rows painted), and within
that the core's share: from the page asking for the listing to its reply
coming back (the rest is the page's: parsing, sorting, rendering). Each run lists
a folder of its own (ENTRIES entries, one in twenty a folder), so no run is
served from the page's cache.

Beside each run, `sftp -b` runs `ls -l` on the same folder, and a batch with
no command gives its log-in time, which is taken off. Printed: each figure's
median over the runs, the ratio of the window to sftp (target: within 1.5x)
and the machine's load before and after. The machine is shared, so the figures
are read, not asserted; a listing that never shows, or shows truncated, is a
failure."""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "app", "tests", "desktop"))
import harness  # noqa: E402
import case_files  # noqa: E402
from harness import wait_for  # noqa: E402
from results import Section  # noqa: E402

TARGET_RATIO = 1.5

# From the remote form's submit to the frame after the wanted row is in the
# list; the page's own clock, so the driver's round trips are not counted.
WATCH = """
const [want, folder] = arguments;
const panel = document.querySelector('[data-testid="files-panel-remote"]');
const bench = { folder, start: null, asked: null, replied: null, painted: null };
window.__listingBench = bench;
// When the folder's listing was asked of the core and when its reply came back,
// to tell the core's share from the page's.
if (!window.__listingTimer) {
  window.__listingTimer = true;
  const h = window.webkit.messageHandlers.corvane;
  const post = h.postMessage.bind(h);
  h.postMessage = (m) => {
    const reply = post(m);
    const b = window.__listingBench;
    if (b && b.asked === null && typeof m === 'string' && m.includes('"cmd":"files_list_dir"')
        && m.includes(JSON.stringify(b.folder))) {
      b.asked = performance.now();
      reply.then(() => { b.replied = performance.now(); }, () => {});
    }
    return reply;
  };
}
const shown = () => !!panel.querySelector(`[data-testid=files-row][data-name="${CSS.escape(want)}"]`);
const poll = () => requestAnimationFrame(() => {
  if (shown()) requestAnimationFrame(() => { bench.painted = performance.now(); });
  else poll();
});
panel.addEventListener('submit', () => { bench.start = performance.now(); poll(); }, { capture: true, once: true });
return true;
"""


def make_folder(path, entries, tag):
    """ENTRIES entries named tag-00000...; every twentieth a folder. Returns the
    name the list shows first (folders come first)."""
    os.makedirs(path)
    for i in range(entries):
        name = os.path.join(path, f"{tag}-{i:05d}")
        if i % 20 == 19:
            os.mkdir(name)
        else:
            with open(name, "wb") as f:
                f.write(b"x" * (i % 1000))
    return f"{tag}-{19:05d}" if entries >= 20 else f"{tag}-00000"


def sftp_seconds(sshd, batch_text, work):
    batch = os.path.join(work, "batch")
    with open(batch, "w") as f:
        f.write(batch_text)
    began = time.monotonic()
    subprocess.run(["sftp", "-q", "-b", batch, "-i", sshd.client_key, "-P", str(sshd.port),
                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "root@127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - began


def window_seconds(desktop, driver, folder, want):
    """Seconds from submit to painted, and of them the core's reply (asked to
    answered)."""
    assert driver.script(WATCH, want, folder)
    case_files.submit_path(desktop, driver, "remote", folder)
    b = wait_for(f"{want} painted", lambda: driver.script(
        "const b = window.__listingBench; return b.painted !== null ? b : null;"), deadline=120, step=0.05)
    wait_for("the path field on the folder", lambda: case_files.path_field(driver, "remote") == folder)
    assert not driver.script("return !!document.querySelector('.files-truncated');"), "the listing was truncated"
    assert b["asked"] is not None and b["replied"] is not None, b
    return (b["painted"] - b["start"]) / 1000, (b["replied"] - b["asked"]) / 1000


def inner(args):
    tmp = harness.temp_dir()
    env = harness.isolated_env(tmp)
    desktop = harness.Desktop(os.path.abspath(args.binary), env)
    sshd = None
    try:
        load_before = os.getloadavg()
        section = Section("files_listing", title=f"a {args.entries}-entry remote folder listed in the real window")
        sshd, remote, app, driver, x, window = case_files.start(desktop)
        folders = []
        for run in range(1, args.runs + 1):
            folder = os.path.join(remote, f"big-{run}")
            folders.append((folder, make_folder(folder, args.entries, f"r{run}")))
        case_files.open_from_sidebar(driver, x, window, case_files.DEVICE)
        wait_for("the remote home listed", lambda: case_files.path_field(driver, "remote") == remote)
        print(f"files listing: {args.entries} entries per folder, {args.runs} runs, {args.binary}", flush=True)
        sftp_seconds(sshd, "", tmp)  # a first log-in warms sshd up, uncounted
        results = {"window": [], "core reply": [], "sftp ls -l": [], "sftp log-in": []}
        for run, (folder, first) in enumerate(folders, start=1):
            whole, reply = window_seconds(desktop, driver, folder, first)
            results["window"].append(whole)
            results["core reply"].append(reply)
            results["sftp ls -l"].append(sftp_seconds(sshd, f"ls -l {folder}\n", tmp))
            results["sftp log-in"].append(sftp_seconds(sshd, "", tmp))
            print(f"run {run}: window {whole:.3f} s (core reply {reply:.3f} s), sftp ls -l {results['sftp ls -l'][-1]:.3f} s, "
                  f"sftp log-in {results['sftp log-in'][-1]:.3f} s", flush=True)
        load_after = os.getloadavg()
        win = statistics.median(results["window"])
        empty = statistics.median(results["sftp log-in"])
        sftp = max(statistics.median(results["sftp ls -l"]) - empty, 1e-3)
        ratio = win / sftp
        reply = statistics.median(results["core reply"])
        print(f"window, submit to rows painted: {win * 1000:.0f} ms (median; the core's reply {reply * 1000:.0f} ms "
              f"of it, the page's part {(win - reply) * 1000:.0f} ms)")
        print(f"sftp -b ls -l, log-in taken off: {sftp * 1000:.0f} ms (median {empty * 1000:.0f} ms log-in)")
        print(f"ratio window / sftp: {ratio:.2f}x (target at most {TARGET_RATIO}x: "
              f"{'met' if ratio <= TARGET_RATIO else 'not met'})")
        print("load average before: {:.2f} {:.2f} {:.2f}, after: {:.2f} {:.2f} {:.2f}".format(*load_before, *load_after))
        section.ratio("path field submit to rows painted, time", "`sftp -b` `ls -l`, its log-in taken off",
                      [w / max(t - empty, 1e-3) for w, t in zip(results["window"], results["sftp ls -l"])],
                      target=f"at most {TARGET_RATIO}×")
        section.value("submit to rows painted", [w * 1000 for w in results["window"]], "ms")
        section.value("of which the core's reply", [r * 1000 for r in results["core reply"]], "ms")
        section.write()
        assert app.poll() is None
        return 0
    finally:
        desktop.stop()
        if sshd:
            sshd.stop()
        harness.remove(tmp)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/release/bin/corvane-bench-window")
    parser.add_argument("--entries", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=5)
    return harness.run_in_session(__file__, parser, inner)


if __name__ == "__main__":
    sys.exit(main())
