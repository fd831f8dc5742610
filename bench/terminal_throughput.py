#!/usr/bin/env python3
"""Terminal output throughput of the desktop program, end to end, as a user meets it.

    bench/terminal_throughput.py [--binary build/release/bin/corvane-bench-window] [--megabytes 64]
                                 [--runs 3] [--shots DIR] [--floor] [--page-only] [--end-to-end]
                                 [--highlighting off|on|both]
                                 [--beside-ssh [--driver-binary build/release/bin/corvane-ipc]]

Starts the program under an X server and a D-Bus session of its own, with
OpenSSH's sshd on loopback and an inventory of devices pointing at it;
connects each from the sidebar (answering the host-key question), then
for each run types `cat FILE` with real key presses, FILE being MEGABYTES of
router-like configuration text, and reads the page's counter
(window.__corvaneTerminalStats: bytes the emulators have taken in, first and
last time) until every byte has arrived. While the output runs, a command is
typed; afterwards the file it writes on the server side must hold exactly what
was typed, so no keystroke was lost under load.

Printed per run: MB/s by the page's counter (first to last byte the emulator
parsed) and MB/s by the wall clock (from the Enter key to the last byte),
beside the target, and how long the emulator sat idle per MB: with output
waiting for the next frame, and with nothing to parse until the next event.
With --highlighting both (the default) the inventory holds two devices on the
same server, one with output highlighting on, each connected in a tab of its
own, and every measurement of the program is made in both in turn;
--highlighting off or on measures one of them. The summary puts each beside the
floor the program's view matches (its renderer, scroll bar once per frame), with the
load average. The machine is shared, so the figures are read, not asserted; a
lost keystroke or missing output is a failure.

With --page-only the page alone is measured, in the same window and engine:
the same text arrives as output events of the connected session, delivered
as the window's web process module delivers them (one task each, an object
with the bytes in a fresh Uint8Array passed to window.__corvaneEvent,
--events-in-flight of them queued at a time) as fast as the page takes them,
without the core, sshd or the shell's delivery in the way.

With --floor the emulator alone is measured beside the program: a bare web view
with the program's engine settings (build/release/bin/terminal-floor) loads
bench/terminal_floor.html, which writes the same text into the same emulator
(same version, options and size as the program's terminal) in writes of
--floor-write-kb (the largest write the program's view makes), each handed over
as soon as the write callback allows: with the WebGL renderer, with the DOM
renderer, and with each and the scroll bar brought up to date once per frame
(as the program's view has the emulator do), each named by the renderer that
drew it (where there is no GPU the program's engine settings refuse WebGL, and
the DOM renderer draws them all); with highlighting measured, also the
program's renderer with the text coloured as the highlighter writes it (the
emulator's own share of highlighting's cost). That is what the engine and the emulator do on
this machine; the distance from it to the page-only figure is
the page's, and from there to the end-to-end figure the delivery's.

--floor, --page-only and --end-to-end each choose their measurement; without
any, all three run. The runs take turns (run 1 of each, then run 2 of each,
...), so every measurement meets the same machine load. Beside its MB/s each
prints the CPU time the page's web process took per megabyte (steadier than the
rate on a busy machine), the mean sizes of the output events and of the
emulator writes, and end to end the program's own CPU time per megabyte.

With --beside-ssh each end-to-end run is followed by the same `cat` of the same
file on the same sshd through OpenSSH's client (`ssh -tt`, its output read by
this script) and, with --driver-binary, in a session of the headless driver
(its output events read by this script): the section "shell_output" then puts
the program's own process CPU per MB and its rate by the wall clock beside
`ssh -tt`'s own process, run by run, instead of writing the terminal's section;
with --page-only too, the program's CPU per MB while the page alone takes the
same bytes (no shell behind them) shows what showing the page's frames costs it."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "app", "tests", "desktop"))
import harness  # noqa: E402
import case_terminal  # noqa: E402
from harness import descendants, wait_for  # noqa: E402
from results import Section  # noqa: E402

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
    return desktop.start_rendered()



def process_cpu(pid):
    """(name, CPU seconds in user and system mode) of one process."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return "", 0.0
    fields = text.rsplit(")", 1)[1].split()
    return text[text.index("(") + 1:text.rindex(")")], (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu(pid):
    """{thread id: (name, CPU seconds)} of one process's threads."""
    found = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for tid in tids:
        found[int(tid)] = process_cpu(f"{pid}/task/{tid}")
    return found


def cpu_by_thread(pid, before, megabytes):
    """Milliseconds per MB since `before` (thread_cpu's), by kind of thread:
    the main thread (the window's toolkit and engine, and the delivery of
    output to the page), the threads named as the program is (the runtime's
    workers: reading the shells, their scrollback and bridges) and the rest by
    name (the web engine's own)."""
    after = thread_cpu(pid)
    own = process_cpu(pid)[0]
    groups = {}
    for tid, (name, cpu) in after.items():
        kind = "main thread" if tid == pid else "runtime" if name == own else name
        groups[kind] = groups.get(kind, 0.0) + cpu - before.get(tid, (name, 0.0))[1]
    return ", ".join(f"{kind} {cpu / megabytes * 1000:.1f}" for kind, cpu in
                     sorted(groups.items(), key=lambda g: -g[1]) if cpu / megabytes * 1000 >= 0.5)


def web_process_cpu(root):
    """CPU seconds the web processes under `root` have used."""
    return sum(cpu for name, cpu in map(process_cpu, descendants(root)) if name.startswith("WebKitWebProces"))


class Result:
    """One measurement: MB/s by the page's own clock, and the web process's CPU
    seconds per megabyte."""

    def __init__(self, rate, megabytes, cpu, events=None, writes=None, held=None, starved=None, highlight=None):
        self.rate = rate
        self.cpu_per_mb = cpu / megabytes if megabytes else 0.0
        # Mean sizes of the output events and of the emulator writes, in KiB.
        self.sizes = [megabytes * 1e6 / 1024 / n if n else None for n in (events, writes)]
        # Milliseconds per MB the emulator sat idle: output waiting for a frame,
        # and nothing to parse until the next event.
        self.idle = None if held is None else (held / megabytes, starved / megabytes)
        # Milliseconds per MB in the page's output highlighter.
        self.highlight = None if highlight is None else highlight / megabytes

    def __str__(self):
        text = f"{self.rate:7.2f} MB/s, {self.cpu_per_mb * 1000:6.0f} ms web-process CPU per MB"
        if self.sizes[0]:
            text += f", events of {self.sizes[0]:.0f} KiB"
        if self.sizes[1]:
            text += f", writes of {self.sizes[1]:.0f} KiB"
        if self.idle:
            text += f", emulator idle {self.idle[0]:.0f} ms/MB waiting for a frame, {self.idle[1]:.0f} ms/MB for output"
        if self.highlight is not None:
            text += f", highlighter {self.highlight:.1f} ms/MB"
        return text


FLOOR_PAGE = os.path.join(HERE, "terminal_floor.html")


# The floor's variants: the emulator as it comes with each renderer, and with its
# scroll bar brought up to date once per frame as the program's view does it.
# Each is named by the renderer that drew it: an engine without WebGL (the
# program turns it off where there is no GPU) draws the WebGL ones with the DOM
# renderer, and they are not measured twice.
FLOORS = ({"renderer": "webgl"}, {"renderer": "dom"},
          {"renderer": "webgl", "scrollsync": "frame"}, {"renderer": "dom", "scrollsync": "frame"})


def floor_name(report, variant):
    return (f"floor, {report['renderer']}" + (", bar/frame" if variant.get("scrollsync") else "")
            + (", coloured" if variant.get("coloured") else ""))


def reference(renderer):
    """The floor the program's view matches: its renderer, scroll bar once per frame."""
    return f"floor, {renderer}, bar/frame"


def floor_run(args, env, variant, size):
    """One run of the emulator alone in a bare web view; its report."""
    from urllib.parse import urlencode
    from pathlib import Path
    query = dict(variant, megabytes=args.megabytes, chunk=args.floor_write_kb)
    if size:
        query.update(width=size[0], height=size[1])
    uri = Path(FLOOR_PAGE).as_uri() + "?" + urlencode(query)
    proc = subprocess.Popen([os.path.abspath(args.floor_binary), uri], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    report, cpu = None, 0.0
    try:
        for line in proc.stdout:
            line = line.strip()
            if line == "done":
                # Read before the program ends and its web process goes.
                cpu = web_process_cpu(proc.pid)
                break
            if line.startswith("{"):
                report = json.loads(line)
    finally:
        proc.wait(timeout=30)
    if not report or "error" in report:
        raise AssertionError(f"the floor page ({variant}) failed: {report}")
    return report, Result(report["megabytesPerSecond"], report["bytes"] / 1e6, cpu)


def counter(driver):
    return driver.script("const s = window.__corvaneTerminalStats;"
                         "return s ? [s.bytes, s.megabytesPerSecond(), s.lastAt, s.events, s.writes, s.heldMs ?? null,"
                         " s.starvedMs ?? null, s.highlightMs ?? null] : null;")


# Output events of `session` made in the page: --chunk-kb pieces of the same
# configuration text, then delivered one task each as fast as the page takes them,
# as the window's web process module delivers them: an object whose payload holds
# the bytes in a fresh Uint8Array.
PAGE_ONLY_FEED = """
const [session, megabytes, chunkKb, inFlight] = arguments;
const block = [];
for (let i = 1; i <= 400; i++) {
  block.push(`interface GigabitEthernet1/0/${i}\\r\\n description uplink to access switch ${String(i).padStart(4, '0')}\\r\\n` +
    ` switchport mode trunk\\r\\n switchport trunk allowed vlan 10,20,30,${i % 4000}\\r\\n!\\r\\n`);
}
const text = block.join('');
const chunk = chunkKb * 1024;
const pieces = [];
const encoder = new TextEncoder();
for (let k = 0; k < 8; k++) {
  let raw = '';
  while (raw.length < chunk + text.length) raw += text;
  const at = (k * 977) % text.length;
  pieces.push(encoder.encode(raw.slice(at, at + chunk)));
}
const event = `pty:${session}:output`;
const total = Math.ceil((megabytes * 1e6) / chunk) * chunk;
window.__corvaneTerminalStats.reset();
const channel = new MessageChannel();
let sent = 0;
let posted = 0;
// As the shell keeps them: each event the page has taken (the promise it
// answers, if any, has settled) makes room for the next.
const post = () => {
  if (posted >= total) return;
  posted += chunk;
  channel.port2.postMessage(null);
};
channel.port1.onmessage = () => {
  // The module copies each event's bytes into a new array.
  const data = pieces[(sent / chunk) % pieces.length].slice();
  const taken = window.__corvaneEvent({ event, payload: { session_id: session, data } });
  sent += chunk;
  if (taken) taken.then(post, post);
  else post();
};
for (let i = 0; i < inFlight; i++) post();
return total;
"""


def page_only(driver, app, session, args, run, label="page only"):
    """The page alone: output events made in the page, delivered as the shell does."""
    time.sleep(0.5)
    cpu = web_process_cpu(app.pid)
    program_cpu = process_cpu(app.pid)[1]
    threads = thread_cpu(app.pid)
    start = time.monotonic()
    total = driver.script(PAGE_ONLY_FEED, session, args.megabytes, args.chunk_kb, args.events_in_flight)

    def arrived():
        c = counter(driver)
        return c if c[0] >= total else None
    done = wait_for(f"{total} bytes taken in", arrived, deadline=args.megabytes * 20 + 60, step=0.02)
    wall = time.monotonic() - start
    result = Result(done[1], total / 1e6, web_process_cpu(app.pid) - cpu, *done[3:8])
    # No output flows through the core here: what the program spends is the
    # window's showing of the page's frames.
    result.program_cpu_per_mb = (process_cpu(app.pid)[1] - program_cpu) / (total / 1e6)
    result.wall_rate = total / 1e6 / wall
    print(f"  run {run} {label}: {result}; {total / 1e6 / wall:6.2f} MB/s by the wall clock "
          f"({wall:.1f} s), {args.chunk_kb} KiB events, {args.events_in_flight} in flight, "
          f"{result.program_cpu_per_mb * 1000:.0f} ms program CPU per MB "
          f"({cpu_by_thread(app.pid, threads, total / 1e6)})", flush=True)
    return result


FOCUSED = """
const a = document.activeElement;
return !!a && a.classList.contains('xterm-helper-textarea') &&
  a.closest('[data-session-id]')?.dataset.sessionId === arguments[0];
"""


def show_session(driver, x, window, session):
    """Brings the session's tab to the front with its emulator focused, as a
    click on the tab and then into the terminal does."""
    driver.click(driver.element(f"the tab of {session}",
                                "return document.querySelector(`[data-testid=\"tab-${arguments[0]}\"]`);", session))
    driver.click(driver.element(f"the terminal of {session}",
                                "return document.querySelector(`[data-session-id=\"${arguments[0]}\"] .xterm-screen`);",
                                session))
    # A floor window may have had the focus meanwhile.
    x.focus(window)
    wait_for("the emulator focused", lambda: driver.script(FOCUSED, session))


def connect(driver, x, window, device):
    """Connects `device` from the sidebar; answers the host-key question when it
    comes (only the first connection to the server asks). Returns the new
    session's id."""
    known = driver.script("return [...document.querySelectorAll('.terminal-view')].map((v) => v.dataset.sessionId);")
    case_terminal.open_from_sidebar(driver, x, window, device)

    def answered_or_open():
        fresh = driver.script(
            "return [...document.querySelectorAll('.terminal-view')].map((v) => v.dataset.sessionId)"
            ".find((id) => id && !arguments[0].includes(id)) || null;", known)
        if fresh:
            return fresh
        driver.script("""
            const d = [...document.querySelectorAll('[role=dialog], [role=alertdialog]')]
              .find((e) => e.textContent.includes('Verify host key'));
            const b = d && [...d.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Trust');
            if (b) b.click();
            return true;""")
        return None
    return wait_for(f"the terminal of {device}", answered_or_open)


class EndToEnd:
    """`cat` of the file over sshd, typed into one connected terminal."""

    def __init__(self, driver, x, window, app, work, data, expected, session, label):
        self.driver, self.x, self.window, self.app = driver, x, window, app
        self.work, self.data, self.expected = work, data, expected
        self.session, self.label = session, label

    # The marker files every measurement has made so far, in the one folder.
    made = []

    def run(self, args, run, desktop):
        driver, x = self.driver, self.x
        name = f"typed-during-output-{len(EndToEnd.made) + 1}"
        marker = os.path.join(self.work, name)
        show_session(driver, x, self.window, self.session)
        time.sleep(0.5)  # the prompt and its echo settle before the counter starts
        driver.script("window.__corvaneTerminalStats.reset(); return true;")
        command = f"cat {self.data}"
        case_terminal.type_keys(x, command)
        cpu = web_process_cpu(self.app.pid)
        program_cpu = process_cpu(self.app.pid)[1]
        threads = thread_cpu(self.app.pid)
        start = time.monotonic()
        x.keys("return")
        # Typed while the output runs; the shell reads it once cat has ended.
        wait_for("the output to begin", lambda: counter(driver)[0] > len(command) + 2, step=0.01)
        case_terminal.type_keys(x, f"touch {marker}")
        x.keys("return")

        def arrived():
            c = counter(driver)
            return c if c[0] >= self.expected else None
        try:
            done = wait_for(f"{self.expected} bytes on screen", arrived, deadline=args.megabytes * 20 + 60, step=0.02)
        except AssertionError:
            c = counter(driver)
            print(f"  run {run}: the page took in {c[0]} of {self.expected} bytes ({c[1]:.1f} MB/s)", file=sys.stderr)
            desktop.stop()
            lagged = [line for line in self.app.stdout.read().splitlines() if "lagged" in line]
            print(f"  the program's warnings of lost output: {len(lagged)}", *lagged[:3], sep="\n", file=sys.stderr)
            raise
        wall = time.monotonic() - start
        cpu = web_process_cpu(self.app.pid) - cpu
        # The core and the shell's main thread: reading, encoding and delivering.
        program_cpu = process_cpu(self.app.pid)[1] - program_cpu
        by_thread = cpu_by_thread(self.app.pid, threads, self.expected / 1e6)
        wait_for("the command typed during the output to run", lambda: os.path.exists(marker))
        EndToEnd.made.append(name)
        made = sorted(os.listdir(self.work))
        assert made == sorted(["running-config.txt"] + EndToEnd.made), f"keystrokes were lost: the shell made {made}"
        result = Result(done[1], self.expected / 1e6, cpu, *done[3:8])
        result.program_cpu_per_mb = program_cpu / (self.expected / 1e6)
        result.wall_rate = self.expected / 1e6 / wall
        print(f"  run {run} {self.label}: {result}; {self.expected / 1e6 / wall:6.2f} MB/s by the wall clock "
              f"({wall:.1f} s), {program_cpu / (self.expected / 1e6) * 1000:.0f} ms program CPU per MB "
              f"({by_thread}); "
              "typed during output: intact", flush=True)
        if args.shots:
            os.makedirs(args.shots, exist_ok=True)
            x.screenshot(os.path.join(args.shots, f"terminal-throughput-{name}.png"))
        return result


# Typed after `cat`: its echo reads "ca''t-ended", its output "cat-ended", so
# only the shell's own output ends a run.
END_COMMAND = "echo ca''t-ended"
END_MARK = b"cat-ended\r\n"
# Bytes a connection outside the window carries before its runs.
WARM_UP = 16_000_000


class Stream:
    """Bytes read from a descriptor until a mark; how many, and how long it took."""

    def __init__(self, fd):
        self.fd = fd
        self.tail = b""

    def until(self, mark, deadline, decode=None):
        import selectors
        sel = selectors.DefaultSelector()
        sel.register(self.fd, selectors.EVENT_READ)
        total = 0
        give_up = time.monotonic() + deadline
        while True:
            if time.monotonic() > give_up:
                raise AssertionError(f"no {mark!r} after {total} bytes: {self.tail[-200:]!r}")
            if not sel.select(1.0):
                continue
            data = os.read(self.fd, 1 << 20)
            if not data:
                raise AssertionError(f"the stream ended after {total} bytes before {mark!r}")
            for piece in (decode(data) if decode else (data,)):
                total += len(piece)
                self.tail = self.tail[-64:] + piece[-4096:]
            at = self.tail.find(mark)
            if at >= 0:
                # What came after the mark (the next prompt) is not the run's.
                self.tail = self.tail[at + len(mark):]
                return total - len(self.tail)


class OpenSshCat:
    """The same `cat` through OpenSSH's client on the same sshd, its output read
    by this script: `ssh -tt`'s own process CPU per MB and its rate."""

    label = "ssh -tt"

    def __init__(self, sshd, data, expected):
        self.data, self.expected = data, expected
        self.proc = subprocess.Popen(
            ["ssh", "-tt", "-i", sshd.client_key, "-p", str(sshd.port), "-o", "StrictHostKeyChecking=no",
             "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "root@127.0.0.1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.out = Stream(self.proc.stdout.fileno())
        # The first output of a connection costs the client far more than
        # the same output later: that is not what a run measures.
        self.type(f"head -c {WARM_UP} {data}; {END_COMMAND}")
        self.out.until(END_MARK, 120)

    def type(self, line):
        self.proc.stdin.write(line.encode() + b"\n")

    def run(self, args, run):
        time.sleep(0.5)
        cpu = process_cpu(self.proc.pid)[1]
        start = time.monotonic()
        self.type(f"cat {self.data}; {END_COMMAND}")
        got = self.out.until(END_MARK, args.megabytes * 20 + 60)
        wall = time.monotonic() - start
        cpu = process_cpu(self.proc.pid)[1] - cpu
        assert got >= self.expected, f"ssh -tt delivered {got} of {self.expected} bytes"
        result = Beside(self.expected / 1e6 / wall, cpu / (self.expected / 1e6))
        print(f"  run {run} {self.label}: {result}", flush=True)
        return result

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class DriverCat:
    """The same `cat` in a session of the headless driver on the same sshd, its
    output events (JSON lines, the bytes in base64) read by this script: the
    driver's own process CPU per MB and its rate."""

    label = "corvane-ipc"

    def __init__(self, binary, env, device, data, expected):
        self.data, self.expected = data, expected
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.out = Stream(self.proc.stdout.fileno())
        self.lines = b""
        self.events = 0
        self.next_id = 0
        self.session = None
        self.send("connect_device", {"deviceId": device})
        self.session = self.wait_connected()
        self.type(f"head -c {WARM_UP} {data}; {END_COMMAND}")
        self.out.until(END_MARK, 120, self.decode)

    def send(self, cmd, args):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}).encode() + b"\n")

    def wait_connected(self):
        """Answers the host-key question; the session id of the reply."""
        give_up = time.monotonic() + 60
        while time.monotonic() < give_up:
            data = os.read(self.proc.stdout.fileno(), 1 << 20)
            if not data:
                raise AssertionError("corvane-ipc ended before connecting")
            self.lines += data
            *lines, self.lines = self.lines.split(b"\n")
            for raw in lines:
                msg = json.loads(raw)
                if msg.get("event") == "host-key:confirm":
                    p = msg["payload"]
                    self.send("verify_host_key", {"args": {"host": p["host"], "port": p["port"], "trust": True,
                                                           "fingerprint": p["fingerprint"]}})
                elif msg.get("id") == 1:
                    if "err" in msg:
                        raise AssertionError(f"connect_device: {msg['err']}")
                    return msg["ok"]
        raise AssertionError("corvane-ipc did not connect")

    def decode(self, data):
        """The output bytes of the session's events in `data` (whole lines)."""
        import binascii
        self.lines += data
        *lines, self.lines = self.lines.split(b"\n")
        key = b'"data_b64":"'
        for raw in lines:
            at = raw.find(key)
            if at < 0 or (self.session and self.session.encode() not in raw[:at]):
                continue
            text = raw[at + len(key):raw.index(b'"', at + len(key))]
            self.events += 1
            yield binascii.a2b_base64(text + b"=" * (-len(text) % 4))

    def type(self, line):
        import base64
        self.send("send_input", {"sessionId": self.session,
                                 "dataB64": base64.b64encode(line.encode() + b"\n").decode().rstrip("=")})

    def run(self, args, run):
        time.sleep(0.5)
        cpu = process_cpu(self.proc.pid)[1]
        self.events = 0
        start = time.monotonic()
        self.type(f"cat {self.data}; {END_COMMAND}")
        got = self.out.until(END_MARK, args.megabytes * 20 + 60, self.decode)
        wall = time.monotonic() - start
        cpu = process_cpu(self.proc.pid)[1] - cpu
        assert got >= self.expected, f"corvane-ipc delivered {got} of {self.expected} bytes"
        result = Beside(self.expected / 1e6 / wall, cpu / (self.expected / 1e6))
        print(f"  run {run} {self.label}: {result}, events of {got / 1024 / max(self.events, 1):.0f} KiB",
              flush=True)
        return result

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Beside:
    """One `cat` outside the window: its rate by the wall clock and its process's CPU per MB."""

    def __init__(self, wall_rate, program_cpu_per_mb):
        self.wall_rate, self.program_cpu_per_mb = wall_rate, program_cpu_per_mb

    def __str__(self):
        return f"{self.wall_rate:7.2f} MB/s by the wall clock, {self.program_cpu_per_mb * 1000:6.1f} ms CPU per MB"


def shell_summary(results, megabytes, section):
    """The program's own CPU per MB and its rate beside `ssh -tt`'s, run by run."""
    ssh = results.get(OpenSshCat.label)
    if not ssh:
        return
    print("summary, each beside ssh -tt's own process in the same run:")
    for name, rs in results.items():
        if name == OpenSshCat.label or not hasattr(rs[0], "program_cpu_per_mb"):
            continue
        who = "corvane-ipc" if name == DriverCat.label else f"the window ({name}): the program"
        if name.startswith("page only"):
            # No shell behind it: the program's cost of showing the page.
            section.value(f"{who}'s own process, CPU per MB", [r.program_cpu_per_mb * 1000 for r in rs], "ms")
            section.value(f"the window ({name}), MB/s by the wall clock", [r.wall_rate for r in rs], "MB/s",
                          better="higher")
            continue
        cpu = [r.program_cpu_per_mb / s.program_cpu_per_mb for r, s in zip(rs, ssh)]
        rate = [r.wall_rate / s.wall_rate for r, s in zip(rs, ssh)]
        print(f"  {name:22s} CPU per MB {statistics.median(cpu):.2f}x median, rate {statistics.median(rate):.2f}x median")
        section.ratio(f"{who}'s own process, CPU per MB", "`ssh -tt`'s own process", cpu, target="at most 1.2×")
        section.value(f"{who}'s own process, CPU per MB", [r.program_cpu_per_mb * 1000 for r in rs], "ms")
        if hasattr(rs[0], "cpu_per_mb"):
            section.value(f"the window ({name}): the web process, CPU per MB", [r.cpu_per_mb * 1000 for r in rs], "ms")
        where = "corvane-ipc" if name == DriverCat.label else f"the window ({name})"
        section.ratio(f"{where}, MB/s by the wall clock", "`ssh -tt`", rate, target="at least 1.0×", better="higher")
        section.value(f"{where}, MB/s by the wall clock", [r.wall_rate for r in rs], "MB/s", better="higher")
    section.value("`ssh -tt`'s own process, CPU per MB", [s.program_cpu_per_mb * 1000 for s in ssh], "ms")
    section.value("`ssh -tt`, MB/s by the wall clock", [s.wall_rate for s in ssh], "MB/s", better="higher")
    print(f"  load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    section.write()


def summary(results, renderer, section):
    print(f"summary ({len(next(iter(results.values())))} runs each; MB/s by the page's clock, target >= "
          f"{TARGET_MB_S:.0f} MB/s):")
    for name, rs in results.items():
        rates = [r.rate for r in rs]
        cpu = statistics.median(r.cpu_per_mb for r in rs) * 1000
        verdict = "meets" if max(rates) >= TARGET_MB_S else "misses"
        print(f"  {name:22s} best {max(rates):6.2f}  median {statistics.median(rates):6.2f} MB/s  "
              f"{cpu:6.0f} ms web-process CPU per MB  ({verdict} the target)")
    # The program beside the emulator as the program's view runs it.
    floor = results.get(reference(renderer))
    # Highlighting beside the emulator writing the text as coloured, too: the
    # page's own share of highlighting's cost.
    coloured = results.get(reference(renderer) + ", coloured")

    def beside(name):
        return [(reference(renderer), floor, "target 0.9x")] + (
            [(reference(renderer) + ", coloured", coloured, "the page's share")]
            if coloured and "highlighting" in name else [])
    if floor:
        for name, rs in results.items():
            if not name.startswith("floor"):
                rates = [r.rate for r in rs]
                for label, peer, why in beside(name):
                    print(f"  {name:22s} {max(rates) / max(r.rate for r in peer):.2f}x the {label} best to best, "
                          f"{statistics.median(rates) / statistics.median(r.rate for r in peer):.2f}x median to median ({why})")
    print(f"  load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    for name, rs in results.items():
        if floor and not name.startswith("floor"):
            for label, peer, why in beside(name):
                section.ratio(f"{name}, MB/s by the page's clock", f"the emulator alone in a bare web view ({label})",
                              [r.rate / f.rate for r, f in zip(rs, peer)],
                              target="at least 0.9×" if peer is floor else "", better="higher")
        section.value(f"{name}, MB/s by the page's clock", [r.rate for r in rs], "MB/s",
                      target=f"at least {TARGET_MB_S:.0f} MB/s", better="higher")
    section.write()


def floor_only(args, env):
    section = Section("terminal", title="terminal output throughput: the emulator alone (floor)")
    results = {}
    print(f"terminal throughput: {args.megabytes} MB written by the emulator alone (floor)")
    renderer = None
    for run in range(1, args.runs + 1):
        renderer = floors(args, env, None, run, results, renderer)
    summary(results, renderer, section)
    return 0


def floors(args, env, size, run, results, renderer):
    """One run of each floor; answers the renderer the program's view would
    draw with (`renderer`, or WebGL where the floor could use it)."""
    seen = set()
    drawn = {}
    for variant in FLOORS:
        report, result = floor_run(args, env, variant, size)
        name = floor_name(report, variant)
        drawn[variant["renderer"]] = report["renderer"]
        if name in seen:
            continue
        seen.add(name)
        results.setdefault(name, []).append(result)
        print(f"  run {run} {name}: {result} ({report['cols']}x{report['rows']}, "
              f"writes of {args.floor_write_kb} KiB)", flush=True)
    renderer = renderer or drawn["webgl"]
    if args.highlighting != "off":
        # The text as the highlighter colours it: the emulator's own share of highlighting's cost.
        variant = {"renderer": renderer.lower(), "scrollsync": "frame", "coloured": 1}
        report, result = floor_run(args, env, variant, size)
        name = floor_name(report, variant)
        results.setdefault(name, []).append(result)
        print(f"  run {run} {name}: {result} ({report['cols']}x{report['rows']}, "
              f"writes of {args.floor_write_kb} KiB)", flush=True)
    return renderer


def inner(args):
    tmp = harness.temp_dir()
    env = harness.isolated_env(tmp)
    if args.floor and not (args.page_only or args.end_to_end):
        try:
            return floor_only(args, env)
        finally:
            harness.remove(tmp)
    section = Section("terminal", title=f"terminal output throughput: `cat` of {args.megabytes} MB in the real window")
    # Made now: a section takes the load at its start when it is made.
    shell_section = Section("shell_output", title=f"`cat` of {args.megabytes} MB from a loopback sshd, "
                            "each process's CPU beside `ssh -tt`'s") if args.beside_ssh else None
    desktop = harness.Desktop(os.path.abspath(args.binary), env)
    sshd = None
    beside = []
    work = f"/tmp/corvane-bench-{os.getpid()}"
    try:
        sshd = case_terminal.LoopbackSshd(os.path.join(env["HOME"], "sshd"))
        # One device per highlighting setting, each in a tab of its own.
        modes = {"off": [False], "on": [True], "both": [False, True]}[args.highlighting]
        devices = [("lab-hl" if on else "lab-sh", on) for on in modes]
        env["CORVANE_INVENTORY"] = case_terminal.write_inventory(env["HOME"], sshd, *devices[0], more=devices[1:])
        # Typed with plain keys only: a folder name without shifted characters.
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
        sessions = []
        for device, on in devices:
            # The prompt of each: the counter is the page's, so it starts from zero for each.
            driver.script("window.__corvaneTerminalStats && window.__corvaneTerminalStats.reset(); return true;")
            sessions.append((connect(driver, x, window, device), on))
            wait_for("the shell's prompt", lambda: (counter(driver) or [0])[0] > 0)
        session = sessions[0][0]
        show_session(driver, x, window, session)
        renderer = driver.script("return document.querySelector('.xterm canvas') ? 'WebGL' : 'DOM';")
        # The floor's terminal gets the size of the program's.
        host = driver.script(
            "const h = document.querySelector(`[data-session-id=\"${arguments[0]}\"] .terminal-host`);"
            "return [h.clientWidth, h.clientHeight];", session)
        print(f"terminal throughput: {args.megabytes} MB, the program's renderer {renderer}, terminal "
              f"{host[0]}x{host[1]} px, output highlighting {' and '.join('on' if on else 'off' for _, on in sessions)}",
              flush=True)
        suffix = {False: "", True: ", highlighting"}
        e2e = [EndToEnd(driver, x, window, app, work, data, expected, s, "end to end" + suffix[on])
               for s, on in sessions]
        results = {}
        if args.beside_ssh:
            beside.append(OpenSshCat(sshd, data, expected))
            if args.driver_binary:
                denv = harness.isolated_env(os.path.join(tmp, "driver"))
                denv["CORVANE_INVENTORY"] = env["CORVANE_INVENTORY"]
                beside.append(DriverCat(os.path.abspath(args.driver_binary), denv, devices[0][0], data, expected))
        for run in range(1, args.runs + 1):
            if args.floor:
                floors(args, env, host, run, results, renderer)
            for (s, on), measure in zip(sessions, e2e):
                if args.page_only:
                    show_session(driver, x, window, s)
                    label = "page only" + suffix[on]
                    results.setdefault(label, []).append(page_only(driver, app, s, args, run, label))
                if args.end_to_end:
                    results.setdefault(measure.label, []).append(measure.run(args, run, desktop))
            # The same cat outside the window, in turn with it.
            for other in beside:
                results.setdefault(other.label, []).append(other.run(args, run))
        if args.beside_ssh:
            shell_summary(results, args.megabytes, shell_section)
        else:
            summary(results, renderer, section)
        return 0
    finally:
        for other in beside:
            other.stop()
        desktop.stop()
        if sshd:
            sshd.stop()
        harness.remove(tmp)
        harness.remove(work)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/release/bin/corvane-bench-window")
    parser.add_argument("--floor-binary", default="build/release/bin/terminal-floor")
    parser.add_argument("--megabytes", type=int, default=64)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--shots")
    parser.add_argument("--without-webgl", action="store_true", help="measure the program's DOM renderer")
    parser.add_argument("--highlighting", choices=("off", "on", "both"), default="both",
                        help="the device's output highlighting: measured with it off, on, or each in turn")
    parser.add_argument("--floor", action="store_true", help="measure the emulator alone (see above)")
    parser.add_argument("--page-only", action="store_true", help="measure the page alone (see above)")
    parser.add_argument("--end-to-end", action="store_true", help="measure `cat` over sshd")
    parser.add_argument("--beside-ssh", action="store_true",
                        help="with --end-to-end: the same cat through `ssh -tt` in each run (see above)")
    parser.add_argument("--driver-binary", help="with --beside-ssh: the same cat through this headless driver too")
    parser.add_argument("--chunk-kb", type=int, default=1024, help="event size with --page-only")
    # As many as the program's output bridge keeps in flight per session.
    parser.add_argument("--events-in-flight", type=int, default=4, help="events queued at once with --page-only")
    # The largest write the program's view makes.
    parser.add_argument("--floor-write-kb", type=int, default=1024, help="write size of the floor")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if args.beside_ssh and not args.floor:
        args.end_to_end = True
    if not (args.floor or args.page_only or args.end_to_end):
        args.floor = args.page_only = args.end_to_end = True
    if args.inner:
        return inner(args)
    return harness.rerun_in_session(__file__)


if __name__ == "__main__":
    sys.exit(main())
