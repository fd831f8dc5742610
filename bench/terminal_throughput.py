#!/usr/bin/env python3
"""Terminal output throughput of the desktop program, end to end, as a user meets it.

    bench/terminal_throughput.py [--binary build/release/bin/corvane-bench-window] [--megabytes 64]
                                 [--runs 3] [--shots DIR]

Starts the program under an X server and a D-Bus session of its own, with
OpenSSH's sshd on loopback and an inventory of one device pointing at it;
connects the device from the sidebar (answering the host-key question), then
for each run types `cat FILE` with real key presses, FILE being MEGABYTES of
router-like configuration text, and reads the page's counter
(window.__corvaneTerminalStats: bytes the emulators have taken in, first and
last time) until every byte has arrived. While the output runs, a command is
typed; afterwards the file it writes on the server side must hold exactly what
was typed, so no keystroke was lost under load.

Printed per run: MB/s by the page's counter (first to last byte the emulator
parsed) and MB/s by the wall clock (from the Enter key to the last byte),
beside the target. The machine is shared, so the figures are read, not
asserted; a lost keystroke or missing output is a failure.

With --page-only the page alone is measured, in the same window and engine:
the same text arrives as output events of the connected session, delivered
the way the shell delivers them (one task each, the JSON text the shell passes
to window.__corvaneEvent) as fast as the page takes them, without the core,
sshd or the shell's delivery in the way."""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "app", "tests", "desktop"))
import harness  # noqa: E402
import case_terminal  # noqa: E402
from harness import wait_for  # noqa: E402

TARGET_MB_S = 30.0


def make_output_file(path, megabytes):
    """Lines as a switch's running configuration prints them."""
    block = "".join(f"interface GigabitEthernet1/0/{i}\r\n description uplink to access switch {i:04d}\r\n"
                    f" switchport mode trunk\r\n switchport trunk allowed vlan 10,20,30,{i % 4000}\r\n!\r\n"
                    for i in range(1, 401)).replace("\r\n", "\n")
    size = megabytes * 1_000_000
    with open(path, "w") as f:
        written = 0
        while written < size:
            part = block[:size - written]
            f.write(part)
            written += len(part)
    return size


def attach(desktop):
    """The program and a WebDriver session, without recording events (a recording
    page would keep every output byte)."""
    app, port = desktop.start_app()
    driver = harness.WebDriver(port)
    desktop.procs.append(driver.proc)
    driver.start_session()
    wait_for("the rendered interface",
             lambda: driver.script("return document.getElementById('root').childElementCount > 0"))
    return app, driver


def counter(driver):
    return driver.script("const s = window.__corvaneTerminalStats;"
                         "return s ? [s.bytes, s.megabytesPerSecond(), s.lastAt] : null;")


# Output events of `session` made in the page: --chunk-kb pieces of the same
# configuration text, then delivered one task each as fast as the page takes them.
PAGE_ONLY_FEED = """
const [session, megabytes, chunkKb] = arguments;
const block = [];
for (let i = 1; i <= 400; i++) {
  block.push(`interface GigabitEthernet1/0/${i}\\r\\n description uplink to access switch ${String(i).padStart(4, '0')}\\r\\n` +
    ` switchport mode trunk\\r\\n switchport trunk allowed vlan 10,20,30,${i % 4000}\\r\\n!\\r\\n`);
}
const text = block.join('');
const chunk = chunkKb * 1024;
const messages = [];
for (let k = 0; k < 8; k++) {
  let raw = '';
  while (raw.length < chunk + text.length) raw += text;
  const at = (k * 977) % text.length;
  const b64 = btoa(raw.slice(at, at + chunk)).replace(/=+$/, '');
  messages.push(JSON.stringify({ event: `pty:${session}:output`, payload: { session_id: session, data_b64: b64 } }));
}
const total = Math.ceil((megabytes * 1e6) / chunk) * chunk;
window.__corvaneTerminalStats.reset();
const channel = new MessageChannel();
let sent = 0;
channel.port1.onmessage = () => {
  window.__corvaneEvent(messages[(sent / chunk) % messages.length]);
  sent += chunk;
  if (sent < total) channel.port2.postMessage(null);
};
channel.port2.postMessage(null);
return total;
"""


def page_only(driver, session, args):
    results = []
    for run in range(1, args.runs + 1):
        time.sleep(0.5)
        start = time.monotonic()
        total = driver.script(PAGE_ONLY_FEED, session, args.megabytes, args.chunk_kb)

        def arrived():
            c = counter(driver)
            return c if c[0] >= total else None
        done = wait_for(f"{total} bytes taken in", arrived, deadline=args.megabytes * 10 + 60, step=0.02)
        wall = time.monotonic() - start
        results.append(done[1])
        print(f"  run {run}: {done[1]:7.1f} MB/s (page counter), {total / 1e6 / wall:7.1f} MB/s (wall clock, "
              f"{wall:.2f} s), {args.chunk_kb} KiB events, target >= {TARGET_MB_S:.0f} MB/s")
    best = max(results)
    verdict = "meets" if best >= TARGET_MB_S else "MISSES"
    print(f"  best {best:.1f} MB/s by the page counter (page only): {verdict} the target of {TARGET_MB_S:.0f} MB/s")
    return 0


def inner(args):
    tmp = harness.temp_dir()
    env = harness.isolated_env(tmp)
    desktop = harness.Desktop(os.path.abspath(args.binary), env)
    sshd = None
    try:
        sshd = case_terminal.LoopbackSshd(os.path.join(env["HOME"], "sshd"))
        env["CORVANE_INVENTORY"] = case_terminal.write_inventory(env["HOME"], sshd, highlighting=args.highlighting)
        # Typed with plain keys only: a folder name without shifted characters.
        work = f"/tmp/corvane-bench-{os.getpid()}"
        os.makedirs(work)
        data = os.path.join(work, "running-config.txt")
        size = make_output_file(data, args.megabytes)
        # sh's tty turns each LF into CR LF on the way out.
        with open(data) as f:
            expected = size + sum(chunk.count("\n") for chunk in iter(lambda: f.read(1 << 20), ""))
        app, driver = attach(desktop)
        x = harness.X11(env["DISPLAY"])
        window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))
        if args.without_webgl:
            assert driver.script(case_terminal.WITHOUT_WEBGL)
        session, _ = case_terminal.connect_from_sidebar(driver, x, window, "lab-sh")
        wait_for("the shell's prompt", lambda: (counter(driver) or [0])[0] > 0)
        renderer = driver.script("return document.querySelector('.xterm canvas') ? 'WebGL' : 'DOM';")
        what = "output events made in the page" if args.page_only else "`cat` over sshd on loopback"
        print(f"terminal throughput: {args.megabytes} MB of {what}, renderer {renderer}"
              + (", output highlighting on" if args.highlighting else ""))
        if args.page_only:
            return page_only(driver, session, args)
        x.focus(window)
        wait_for("the emulator focused", lambda: driver.script(
            "return document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea');"))
        results = []
        for run in range(1, args.runs + 1):
            marker = os.path.join(work, f"typed-during-output-{run}")
            time.sleep(0.5)  # the prompt and its echo settle before the counter starts
            driver.script("window.__corvaneTerminalStats.reset(); return true;")
            command = f"cat {data}"
            case_terminal.type_keys(x, command)
            start = time.monotonic()
            x.keys("return")
            # Typed while the output runs; the shell reads it once cat has ended.
            wait_for("the output to begin", lambda: counter(driver)[0] > len(command) + 2, step=0.01)
            case_terminal.type_keys(x, f"touch {marker}")
            x.keys("return")

            def arrived():
                c = counter(driver)
                return c if c[0] >= expected else None
            try:
                done = wait_for(f"{expected} bytes on screen", arrived, deadline=args.megabytes * 10 + 60, step=0.02)
            except AssertionError:
                c = counter(driver)
                print(f"  run {run}: the page took in {c[0]} of {expected} bytes ({c[1]:.1f} MB/s)", file=sys.stderr)
                desktop.stop()
                lagged = [line for line in app.stdout.read().splitlines() if "lagged" in line]
                print(f"  the program's warnings of lost output: {len(lagged)}", *lagged[:3], sep="\n", file=sys.stderr)
                raise
            wall = time.monotonic() - start
            wait_for("the command typed during the output to run", lambda: os.path.exists(marker))
            made = sorted(os.listdir(work))
            assert made == sorted(["running-config.txt"] + [f"typed-during-output-{r}" for r in range(1, run + 1)]), \
                f"keystrokes were lost: the shell made {made}"
            page_rate, wall_rate = done[1], expected / 1e6 / wall
            results.append((page_rate, wall_rate))
            print(f"  run {run}: {page_rate:7.1f} MB/s (page counter), {wall_rate:7.1f} MB/s (wall clock, "
                  f"{wall:.2f} s), target >= {TARGET_MB_S:.0f} MB/s; typed during output: intact")
            if args.shots:
                os.makedirs(args.shots, exist_ok=True)
                x.screenshot(os.path.join(args.shots, f"terminal-throughput-{run}.png"))
        best = max(r[0] for r in results)
        verdict = "meets" if best >= TARGET_MB_S else "MISSES"
        print(f"  best {best:.1f} MB/s by the page counter: {verdict} the target of {TARGET_MB_S:.0f} MB/s")
        return 0
    finally:
        desktop.stop()
        if sshd:
            sshd.stop()
        harness.remove(tmp)
        harness.remove(f"/tmp/corvane-bench-{os.getpid()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/release/bin/corvane-bench-window")
    parser.add_argument("--megabytes", type=int, default=64)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--shots")
    parser.add_argument("--without-webgl", action="store_true", help="measure the emulator's DOM renderer")
    parser.add_argument("--highlighting", action="store_true", help="the device's output highlighting on")
    parser.add_argument("--page-only", action="store_true", help="measure the page alone (see above)")
    parser.add_argument("--chunk-kb", type=int, default=256, help="event size with --page-only")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    xvfb = harness.Xvfb()
    try:
        env = dict(os.environ, DISPLAY=xvfb.display)
        cmd = ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--inner", "--binary",
               os.path.abspath(args.binary), "--megabytes", str(args.megabytes), "--runs", str(args.runs)]
        if args.shots:
            cmd += ["--shots", os.path.abspath(args.shots)]
        if args.without_webgl:
            cmd += ["--without-webgl"]
        if args.highlighting:
            cmd += ["--highlighting"]
        if args.page_only:
            cmd += ["--page-only", "--chunk-kb", str(args.chunk_kb)]
        return subprocess.run(cmd, env=env).returncode
    finally:
        xvfb.stop()


if __name__ == "__main__":
    sys.exit(main())
