#!/usr/bin/env python3
"""Memory of the desktop program over an hour of scripted use, as a user meets it.

    bench/window_memory.py [--binary build/release/bin/corvane-bench-window] [--minutes 60] [--every 5]

Starts the program under an X server and a D-Bus session of its own, with
OpenSSH's sshd on loopback and an inventory of four devices pointing at it
(output highlighting on), connects all four from the sidebar (trusting the host
key) and opens a local shell from the Terminal panel. Then, until MINUTES have
passed, it goes round the five tabs with real clicks and key presses: in each
it runs `seq 40000` or `cat` of a 40,000-line device-like configuration and
waits until the emulators have taken in every byte, searches the scrollback
(Ctrl+F, a term, Enter twice, Escape), and every few rounds closes one tab
(answering the close question) and opens it again.

Printed: the page's web process (the window's WebKitWebProcess child) and the
program's own process (the core and the shell), each as PSS and RSS from
/proc, beside the machine's load average and what the page's JavaScript heap
held after the engine's last full collection (from its own GC log, JSC_logGC:
what the page's objects really keep, as against the garbage the collector has
not taken yet), at the start (tabs open, before any
output), every EVERY minutes, at the end, and twice after closing every tab. Nothing
is asserted about the figures: the machine is shared. A command whose output
never arrives is a failure."""

import argparse
import os
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "app", "tests", "desktop"))
import harness  # noqa: E402
import case_terminal  # noqa: E402
from harness import descendants, wait_for  # noqa: E402
from results import Section  # noqa: E402

DEVICES = [f"lab-{i}" for i in range(1, 5)]
LINES = 40000
SEARCHES = ["39999", "vlan 10", "uplink", "2500"]


def make_config(path):
    """LINES lines as a switch's running configuration prints them."""
    lines = []
    i = 0
    while len(lines) < LINES:
        i += 1
        lines += [f"interface GigabitEthernet{i // 48 + 1}/0/{i % 48 + 1}",
                  f" description uplink to access switch {i:05d}",
                  " switchport mode trunk",
                  f" switchport trunk allowed vlan 10,20,30,{i % 4000}",
                  "!"]
    text = "\n".join(lines[:LINES]) + "\n"
    with open(path, "w") as f:
        f.write(text)
    # sh's tty turns each LF into CR LF on the way out.
    return len(text) + LINES


def seq_bytes():
    return sum(len(str(i)) + 2 for i in range(1, LINES + 1))


def write_inventory(home, sshd):
    path = os.path.join(home, "corvane.toml")
    with open(path, "w") as f:
        f.write(f'[auth.lab]\nusername = "root"\nsecret = {{ backend = "ssh_key", path = "{sshd.client_key}" }}\n')
        for d in DEVICES:
            f.write(f'\n[[device]]\nid = "{d}"\nhost = "127.0.0.1"\nport = {sshd.port}\nvendor = "cisco_ios"\n'
                    'auth = "lab"\nsyntax_highlighting = true\n')
    return path



def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def memory_kb(pid):
    """(PSS, RSS) in KiB, from smaps_rollup."""
    pss = rss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
    except OSError:
        pass
    return pss, rss


class Collections:
    """The engine's GC log, read as the program writes it: per heap, the size
    after its last full collection."""

    START = re.compile(r"\[GC<(0x[0-9a-f]+)>: START \w+ \d+kb => (\w+)Collection")
    END = re.compile(r"\[GC<(0x[0-9a-f]+)>: .* => (\d+)kb, p=")

    def __init__(self, stream):
        self.kind = {}
        self.full = {}
        self.fulls = {}
        self.lock = threading.Lock()
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        # Also keeps the program from blocking on a full pipe; bytes, as the
        # program's other output need not be UTF-8.
        for raw in iter(stream.buffer.readline, b""):
            line = raw.decode("utf-8", "replace")
            with self.lock:
                if m := self.START.search(line):
                    self.kind[m[1]] = m[2]
                elif (m := self.END.search(line)) and self.kind.get(m[1]) == "Full":
                    self.full[m[1]] = int(m[2])
                    self.fulls[m[1]] = self.fulls.get(m[1], 0) + 1

    def live_mb(self):
        """The page's heap (the largest) after its last full collection, and the
        number of its full collections so far."""
        with self.lock:
            if not self.full:
                return 0.0, 0
            page = max(self.full, key=self.full.get)
            return self.full[page] / 1024, self.fulls[page]


class Meter:
    def __init__(self, app, collections):
        self.app = app
        self.collections = collections
        self.began = time.monotonic()
        self.rows = []

    def web_processes(self):
        return [p for p in descendants(self.app.pid) if comm(p).startswith("WebKitWebProces")]

    def read(self, label, tabs):
        web = [memory_kb(p) for p in self.web_processes()]
        wpss, wrss = sum(w[0] for w in web), sum(w[1] for w in web)
        cpss, crss = memory_kb(self.app.pid)
        others = [memory_kb(p) for p in descendants(self.app.pid) if not comm(p).startswith("WebKitWebProces")]
        allpss = wpss + cpss + sum(o[0] for o in others)
        load = os.getloadavg()
        minutes = (time.monotonic() - self.began) / 60
        live, fulls = self.collections.live_mb()
        row = (label, minutes, tabs, wpss / 1024, wrss / 1024, cpss / 1024, crss / 1024, allpss / 1024, load, live)
        self.rows.append(row)
        print(f"{label:14s} {minutes:6.1f} min  {tabs} tabs  web process PSS {row[3]:7.1f} MB (RSS {row[4]:7.1f})  "
              f"JS heap after the last of {fulls} full GCs {live:6.1f} MB  "
              f"program PSS {row[5]:6.1f} MB (RSS {row[6]:6.1f})  all PSS {row[7]:7.1f} MB  "
              f"load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}", flush=True)
        return row


def stats_bytes(driver):
    return driver.script("return window.__corvaneTerminalStats ? window.__corvaneTerminalStats.bytes : 0;")


def views(driver):
    return driver.script("return [...document.querySelectorAll('.terminal-view')].map((v) => v.dataset.sessionId);")


def dialog_open(driver, title):
    return driver.script("return [...document.querySelectorAll('[role=dialog], [role=alertdialog]')]"
                         ".some((e) => e.textContent.includes(arguments[0]));", title)


class Session:
    def __init__(self, kind, name, sid):
        self.kind, self.name, self.sid = kind, name, sid


class Round:
    """The program and the means to drive it."""

    def __init__(self, driver, x, window, sshd, config, config_bytes):
        self.driver, self.x, self.window, self.sshd = driver, x, window, sshd
        self.config, self.config_bytes = config, config_bytes
        self.tabs = []
        self.runs = 0

    def new_view(self, before):
        return wait_for("a new terminal view", lambda: next((s for s in views(self.driver) if s not in before), None))

    def wait_prompt(self, sid):
        wait_for("the prompt", lambda: self.driver.script(
            "const v = document.querySelector(`[data-session-id=\"${arguments[0]}\"]`);"
            "return !!v && !v.querySelector('[data-testid=terminal-status]');", sid))

    def connect(self, device):
        d, x = self.driver, self.x
        before = views(d)
        d.click(d.element(f"the {device} row", f"return document.querySelector('[data-testid=\"device-row-{device}\"]');"))
        x.focus(self.window)
        wait_for("the row focused", lambda: d.script(
            f"return document.activeElement && document.activeElement.dataset.testid === 'device-row-{device}';"))
        start = stats_bytes(d)
        x.keys("return")

        # The host key is asked once; later connections find it trusted.
        answered = []

        def opened():
            if not answered and dialog_open(d, "Verify host key"):
                d.click(case_terminal.dialog_button(d, "Verify host key", "Trust"))
                answered.append(True)
            return next((s for s in views(d) if s not in before), None)
        sid = wait_for(f"{device}'s terminal", opened)
        wait_for(f"{device}'s prompt", lambda: stats_bytes(d) > start)
        self.tabs.append(Session("ssh", device, sid))
        return sid

    def open_shell(self):
        d = self.driver
        before = views(d)
        start = stats_bytes(d)
        d.click(d.element("the Terminal panel", "return [...document.querySelectorAll('[role=tab]')]"
                          ".find((t) => t.textContent.trim() === 'Terminal');"))
        d.click(d.element("the sh entry", "return document.querySelector('[data-testid=\"shell-sh\"]');"))
        sid = self.new_view(before)
        wait_for("the local shell's prompt", lambda: stats_bytes(d) > start)
        self.tabs.append(Session("local", "sh", sid))
        # Back to the devices for later connections.
        d.click(d.element("the SSH panel", "return [...document.querySelectorAll('[role=tab]')]"
                          ".find((t) => t.textContent.trim() === 'SSH');"))
        return sid

    def show(self, sid):
        d = self.driver
        d.click(d.element("the tab", f"return document.querySelector('[data-testid=\"tab-{sid}\"]');"))
        self.x.focus(self.window)
        wait_for("the emulator focused", lambda: d.script(
            "const a = document.activeElement;"
            "return !!a && a.classList.contains('xterm-helper-textarea') && !!a.closest(`[data-session-id=\"${arguments[0]}\"]`);",
            sid))

    def run(self, sid):
        """One 40,000-line output in the tab, waited for to the last byte."""
        self.runs += 1
        if self.runs % 2:
            command, expected = f"seq {LINES}", seq_bytes()
        else:
            command, expected = f"cat {self.config}", self.config_bytes
        start = stats_bytes(self.driver)
        case_terminal.type_keys(self.x, command)
        self.x.keys("return")
        wait_for(f"{expected} bytes of `{command}`", lambda: stats_bytes(self.driver) - start >= expected,
                 deadline=600, step=0.2)

    def search(self, sid, term):
        d, x = self.driver, self.x
        x.keys("ctrl", "f")
        field = "return document.querySelector(`[data-session-id=\"${arguments[0]}\"] [data-testid=terminal-search] input`);"
        wait_for("the search field focused", lambda: d.script(
            "const f = " + field[len("return "):-1] + "; return !!f && document.activeElement === f;", sid))
        case_terminal.type_keys(x, term)
        count = "return document.querySelector(`[data-session-id=\"${arguments[0]}\"] .terminal-search-count`)?.textContent ?? '';"
        wait_for("the search's counter", lambda: d.script(count, sid) not in ("", None), deadline=120, step=0.2)
        x.keys("return")
        x.keys("return")
        x.keys("escape")
        wait_for("the search closed", lambda: not d.script(field, sid))

    def close(self, tab):
        d = self.driver
        d.click(d.element("the tab's close button",
                          f"return document.querySelector('[data-testid=\"tab-{tab.sid}\"] .tab-close');"))

        answered = []

        # A live session asks first; answered once (the dialog lingers while it closes).
        def gone():
            if not answered and dialog_open(d, "Close session?"):
                d.click(case_terminal.dialog_button(d, "Close session?", "Close"))
                answered.append(True)
            return tab.sid not in views(d)
        wait_for("the tab closed", gone)
        self.tabs.remove(tab)

    def reopen(self, tab):
        self.close(tab)
        return self.connect(tab.name) if tab.kind == "ssh" else self.open_shell()


def inner(args):
    command = " ".join(["bench/window_memory.py", *(a for a in sys.argv[1:] if a != "--inner")])
    section = Section("memory", command,
                      title=f"the window's memory over {args.minutes:g} minutes of scripted use")
    tmp = harness.temp_dir()
    env = harness.isolated_env(tmp)
    env["SHELL"] = "/bin/sh"  # root's interactive bash start-up is slow here
    # The engine logs each collection with the heap's size before and after.
    env["JSC_logGC"] = "1"
    desktop = harness.Desktop(os.path.abspath(args.binary), env)
    sshd = None
    work = f"/tmp/corvane-memory-{os.getpid()}"
    try:
        sshd = case_terminal.LoopbackSshd(os.path.join(env["HOME"], "sshd"))
        env["CORVANE_INVENTORY"] = write_inventory(env["HOME"], sshd)
        os.makedirs(work)
        config = os.path.join(work, "running-config.txt")
        config_bytes = make_config(config)
        app, driver = desktop.start_rendered()
        x = harness.X11(env["DISPLAY"])
        window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))
        meter = Meter(app, Collections(app.stdout))
        print(f"window memory: {args.minutes} min of scripted use, {args.binary}; four SSH tabs and a local shell, "
              f"{LINES}-line outputs, searches, tab switches, closing and reopening", flush=True)
        meter.read("window only", 0)
        r = Round(driver, x, window, sshd, config, config_bytes)
        for device in DEVICES:
            r.connect(device)
        r.open_shell()
        meter.read("start", len(r.tabs))
        end = time.monotonic() + args.minutes * 60
        next_report = time.monotonic() + args.every * 60
        rounds = outputs = searches = reopened = 0
        while time.monotonic() < end:
            rounds += 1
            for tab in list(r.tabs):
                if time.monotonic() >= end:
                    break
                r.show(tab.sid)
                r.run(tab.sid)
                outputs += 1
                r.search(tab.sid, SEARCHES[(rounds + outputs) % len(SEARCHES)])
                searches += 1
                if time.monotonic() >= next_report:
                    meter.read(f"round {rounds}", len(r.tabs))
                    next_report += args.every * 60
            if rounds % 3 == 0 and time.monotonic() < end:
                # Round by round a different tab, the local shell among them.
                r.reopen(r.tabs[(rounds // 3 - 1) % len(r.tabs)])
                reopened += 1
        print(f"done: {rounds} rounds, {outputs} outputs of {LINES} lines, {searches} searches, "
              f"{reopened} tabs closed and reopened", flush=True)
        meter.read("end", len(r.tabs))
        for tab in list(r.tabs):
            r.close(tab)
        wait_for("no terminal left", lambda: views(driver) == [])
        wait_for("sshd's shells ended", lambda: sshd.shells() == [])
        # The engine collects garbage and returns freed pages in its own time:
        # read twice.
        time.sleep(args.settle)
        meter.read("all closed", 0)
        time.sleep(args.settle * 3)
        closed = meter.read("all closed", 0)
        start = next(row for row in meter.rows if row[0] == "start")
        end = next(row for row in meter.rows if row[0] == "end")
        top = max(meter.rows, key=lambda row: row[3])
        print(f"web process PSS: start {start[3]:.1f} MB, highest {top[3]:.1f} MB ({top[0]}), "
              f"end {end[3]:.1f} MB, all tabs closed {closed[3]:.1f} MB; "
              f"JS heap after full GCs: highest {max(row[9] for row in meter.rows):.1f} MB, "
              f"at the end {end[9]:.1f} MB, all tabs closed {closed[9]:.1f} MB; "
              f"program PSS: start {start[5]:.1f} MB, end {end[5]:.1f} MB, closed {closed[5]:.1f} MB", flush=True)
        assert app.poll() is None, "the program ended"
        used = [row for row in meter.rows if row[0] not in ("window only", "all closed")]
        section.value("web process PSS, tabs open, over the readings", [row[3] for row in used], "MB",
                      target="under 500 MB")
        section.value("web process PSS, every tab closed, over its start", [closed[3] - start[3]], "MB",
                      target="at most 60 MB")
        section.value("the page's JavaScript heap after full collections", [row[9] for row in used], "MB")
        section.value("the program's own PSS, over the readings", [row[5] for row in used], "MB")
        section.value("the program's own PSS, every tab closed, over its start", [closed[5] - start[5]], "MB",
                      target="at most 20 MB")
        section.note(f"{rounds} rounds: {outputs} outputs of {LINES} lines, {searches} searches, "
                     f"{reopened} tabs closed and reopened. The readings, in MB (the JavaScript heap as after "
                     "the engine's last full collection; load the 1-minute average):")
        section.note("")
        section.note("| Reading | Minute | Tabs | Web process PSS | (RSS) | JavaScript heap | Program PSS | (RSS) "
                     "| Load |")
        section.note("|---|---|---|---|---|---|---|---|---|")
        for label, minutes, tabs, wpss, wrss, cpss, crss, _, load, live in meter.rows:
            section.note(f"| {label} | {minutes:.1f} | {tabs} | {wpss:,.0f} | {wrss:,.0f} | {live:,.0f} | "
                         f"{cpss:,.0f} | {crss:,.0f} | {load[0]:.1f} |")
        section.write()
        return 0
    finally:
        desktop.stop()
        if sshd:
            sshd.stop()
        harness.remove(tmp)
        harness.remove(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/release/bin/corvane-bench-window")
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--every", type=float, default=5, help="minutes between readings")
    parser.add_argument("--settle", type=float, default=30, help="seconds after closing every tab before reading")
    return harness.run_in_session(__file__, parser, inner)


if __name__ == "__main__":
    sys.exit(main())
