"""A terminal session in the real window: a device of the inventory connected
from the sidebar to OpenSSH's sshd on loopback, answered, typed into, resized
and closed, with real pointer clicks and key presses through the X server."""

import base64
import ctypes
import json
import os
import subprocess
import time

import harness
from harness import wait_for

# Every message the page posts to the shell is kept, so a test can count the
# commands the interface sent (the core's answers are untouched).
RECORD_BRIDGE = """
if (!window.__corvaneBridgeLog) {
  const h = window.webkit.messageHandlers.corvane;
  const post = h.postMessage.bind(h);
  const log = [];
  window.__corvaneBridgeLog = log;
  // Held, so the engine hands the page this same wrapper (with the recorder) every time.
  window.__corvaneBridgeHandler = h;
  h.postMessage = (m) => { log.push(m); return post(m); };
}
await window.webkit.messageHandlers.corvane.postMessage('{"kind":"invoke","cmd":"network_state","args":{}}');
// The page may have made calls of its own meanwhile: the probe is among them.
return window.__corvaneBridgeLog.some((m) => m.includes('"cmd":"network_state"'));
"""


def record_bridge(driver):
    """From now on every message the page sends the core is kept for bridge_calls."""
    recording = driver.async_script("const done = arguments[arguments.length - 1];"
                                    "(async () => { " + RECORD_BRIDGE + " })().then(done, (e) => done(String(e)));")
    assert recording is True, recording


def bridge_calls(driver, command):
    assert driver.script("return window.webkit.messageHandlers.corvane === window.__corvaneBridgeHandler;"), \
        "the recorder was lost"
    """The arguments of every `command` the page has sent since recording began."""
    sent = driver.script("return window.__corvaneBridgeLog || [];")
    calls = [json.loads(m) for m in sent]
    return [c.get("args") for c in calls if c.get("kind") == "invoke" and c.get("cmd") == command]


class LoopbackSshd:
    """OpenSSH's sshd on a free loopback port, configured as the SSH tests do
    (tests/peers): root logs in with a key the test makes, the shell is a plain
    `sh -i` because the machine's login profile is slow. Its log (LogLevel
    INFO on standard error) shows connects and disconnects."""

    SESSION = "ForceCommand exec /bin/sh -i\nSetEnv SHLVL=1\n"

    def __init__(self, folder, session=SESSION):
        self.dir = folder
        os.makedirs(folder, mode=0o700, exist_ok=True)
        self.host_key = os.path.join(folder, "host_key")
        self.client_key = os.path.join(folder, "id_ed25519")
        for key in (self.host_key, self.client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        authorized = os.path.join(folder, "authorized_keys")
        with open(self.client_key + ".pub") as src, open(authorized, "w") as dst:
            dst.write(src.read())
        self.port = harness.free_port()
        config = os.path.join(folder, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {self.host_key}\nPidFile none\n"
                    f"UsePAM no\nStrictModes no\nPermitRootLogin yes\nAuthorizedKeysFile {authorized}\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                    "LogLevel INFO\nMaxStartups 100\n" + session)
        # sshd refuses to start without its privilege separation folder, which a
        # freshly booted machine does not have until the system's own sshd ran.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.log_path = os.path.join(folder, "sshd.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-f", config, "-D", "-e"], stdout=self.log,
                                     stderr=subprocess.STDOUT)

        def accepting():
            import socket
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_for("sshd to accept", accepting)

    def fingerprint(self):
        out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", self.host_key + ".pub"],
                             capture_output=True, text=True, check=True).stdout
        return out.split()[1]

    def logged(self):
        with open(self.log_path) as f:
            return f.read()

    def connections(self):
        """sshd's processes serving connections (its children)."""
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                return [int(k) for k in f.read().split()]
        except OSError:
            return []

    def descendants(self, matches):
        """sshd's descendants for which `matches(pid)` holds."""
        found, todo = [], [self.proc.pid]
        while todo:
            pid = todo.pop()
            try:
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except OSError:
                continue
            for k in kids:
                try:
                    if matches(k):
                        found.append(k)
                except OSError:
                    pass
            todo.extend(kids)
        return found

    def shells(self):
        """The shells sshd runs for its sessions (its descendants named sh)."""
        def named_sh(pid):
            with open(f"/proc/{pid}/comm") as f:
                return f.read().strip() == "sh"
        return self.descendants(named_sh)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.log.close()


def write_inventory(home, sshd, device="lab-sh", highlighting=False, more=()):
    """An inventory of `device` and the (id, highlighting) pairs of `more`, all
    pointing at `sshd`."""
    path = os.path.join(home, "corvane.toml")
    with open(path, "w") as f:
        f.write(f'[auth.lab]\nusername = "root"\nsecret = {{ backend = "ssh_key", path = "{sshd.client_key}" }}\n')
        for name, on in ((device, highlighting), *more):
            f.write(f'\n[[device]]\nid = "{name}"\nhost = "127.0.0.1"\nport = {sshd.port}\nvendor = "linux"\n'
                    'auth = "lab"\n' + ("syntax_highlighting = true\n" if on else ""))
    return path


def dialog_button(driver, title, label):
    """A button of the open dialog whose text contains `title`."""
    return driver.element(f'"{label}" in the "{title}" dialog', """
        const d = [...document.querySelectorAll('[role=dialog], [role=alertdialog]')]
            .find((e) => e.textContent.includes(arguments[0]));
        return d ? [...d.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[1]) : null;
        """, title, label)


def open_from_sidebar(driver, x, window, device):
    """Selects the device's row with a click and presses Enter on it."""
    driver.click(driver.element(f"the {device} row",
                                f"return document.querySelector('[data-testid=\"device-row-{device}\"]');"))
    x.focus(window)
    wait_for("the row focused", lambda: driver.script(
        f"return document.activeElement && document.activeElement.dataset.testid === 'device-row-{device}';"))
    x.keys("return")


def connect_from_sidebar(driver, x, window, device):
    """Opens the device from the sidebar, answers the host-key question with
    Trust and returns the new session id and the fingerprint the dialog showed."""
    open_from_sidebar(driver, x, window, device)
    trust = dialog_button(driver, "Verify host key", "Trust")
    shown = driver.script("const d = [...document.querySelectorAll('[role=dialog], [role=alertdialog]')]"
                          ".find((e) => e.textContent.includes('Verify host key')); return d.textContent;")
    driver.click(trust)
    session = wait_for("the terminal view", lambda: driver.script(
        "const v = document.querySelector('.terminal-view'); return v && v.dataset.sessionId;"))
    return session, shown


# The emulator draws with WebGL where it can, which leaves no text in the page to
# read; without it, its DOM renderer keeps one element per row. Set before the
# first terminal is created (the emulator loads with it).
WITHOUT_WEBGL = """
const original = HTMLCanvasElement.prototype.getContext;
HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
  return String(kind).startsWith('webgl') ? null : original.call(this, kind, ...rest);
};
return true;
"""


def screen_lines(driver, session):
    """The rows of the session's emulator, trailing blanks cut."""
    return driver.script("""
        const v = document.querySelector(`[data-session-id="${arguments[0]}"] .xterm-rows`);
        return v ? [...v.children].map((r) => r.textContent.replace(/\\s+$/, '')) : null;
        """, session) or []


def type_keys(x, text):
    for ch in text:
        x.keys("shift", ch.lower()) if ch.isupper() else x.keys(ch)


def resize_window(x, window, width, height):
    x.x.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
    x.x.XResizeWindow(x.dpy, window, width, height)
    x.x.XSync(x.dpy, 0)


def start(desktop):
    """sshd, an inventory naming it, and the program attached to a WebDriver."""
    from desktop_test import attach
    sshd = LoopbackSshd(os.path.join(desktop.env["HOME"], "sshd"))
    try:
        desktop.env["CORVANE_INVENTORY"] = write_inventory(desktop.env["HOME"], sshd)
        app, driver = attach(desktop)
        record_bridge(driver)
        assert driver.script(WITHOUT_WEBGL)
        x = harness.X11(desktop.env["DISPLAY"])
        window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))
    except BaseException:
        sshd.stop()
        raise
    return sshd, app, driver, x, window


def diagnose(driver, x, out, sshd):
    """What the page showed when a step failed."""
    os.makedirs(out, exist_ok=True)
    x.screenshot(os.path.join(out, "terminal-failure.png"))
    print("events:", [e["event"] for e in driver.events()][-40:])
    print("screen:", driver.script(
        "return [...document.querySelectorAll('.xterm-rows')].map((r) => r.textContent.slice(0, 2000));"))
    print("sshd:", sshd.logged()[-3000:], "shells:", sshd.shells())
    print("canvases:", driver.script("return document.querySelectorAll('.xterm canvas').length;"))


def case_terminal(desktop, out):
    sshd, app, driver, x, window = start(desktop)
    try:
        session, shown = connect_from_sidebar(driver, x, window, "lab-sh")
        # The dialog showed the key sshd really has.
        assert sshd.fingerprint() in shown, (sshd.fingerprint(), shown)
        assert f"127.0.0.1:{sshd.port}" in shown, shown
        wait_for("the shell's prompt", lambda: any(line.rstrip().endswith("#") for line in screen_lines(driver, session)))
        assert len(sshd.shells()) == 1 and len(sshd.connections()) == 1, (sshd.shells(), sshd.connections())

        # Typing reaches the remote shell; its answer shows on a line of its own.
        x.focus(window)
        wait_for("the emulator focused", lambda: driver.script(
            "return document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea');"))
        type_keys(x, "echo hi")
        x.keys("return")
        wait_for('"hi" on screen', lambda: "hi" in screen_lines(driver, session))
        assert "# echo hi" in " ".join(screen_lines(driver, session)), screen_lines(driver, session)
        sent = b"".join(base64.b64decode(a["dataB64"] + "=" * (-len(a["dataB64"]) % 4))
                        for a in bridge_calls(driver, "send_input"))
        assert sent == b"echo hi\r", sent

        # One window resize sends exactly one resize_pty, with the emulator's new size.
        before = driver.script("const r = document.querySelector('.xterm-rows'); return r.children.length;")
        assert bridge_calls(driver, "resize_pty") != [], "the session's size was never sent"
        driver.script("window.__corvaneBridgeLog.length = 0; return true;")
        # (above the window's minimum size, which the toolkit would enforce with a second resize)
        resize_window(x, window, 1300, 760)
        wait_for("a resize_pty", lambda: bridge_calls(driver, "resize_pty"))
        time.sleep(1.0)  # anything more would have come by now (the debounce is 100 ms)
        resizes = bridge_calls(driver, "resize_pty")
        rows = driver.script("const r = document.querySelector('.xterm-rows'); return r.children.length;")
        assert len(resizes) == 1, resizes
        assert resizes[0]["sessionId"] == session and resizes[0]["rows"] == rows != before, (resizes, before, rows)
        # The remote shell sees the new size.
        type_keys(x, "stty size")
        x.keys("return")
        wait_for("the size from stty", lambda: f"{rows} {resizes[0]['cols']}" in screen_lines(driver, session))

        # A flood of several megabytes: far more output events than the core
        # keeps untaken, so it only ends if the page takes each one in turn; the
        # last lines arrive complete and in order.
        type_keys(x, "seq 1 3000000; echo flood-done")
        x.keys("return")

        def flood_end():
            lines = screen_lines(driver, session)
            return lines if "flood-done" in lines else None
        lines = wait_for("the end of the flood", flood_end, deadline=120)
        end = lines.index("flood-done")
        assert lines[end - 3:end] == ["2999998", "2999999", "3000000"], lines

        os.makedirs(out, exist_ok=True)
        x.screenshot(os.path.join(out, "terminal-session.png"))

        # Closing the tab ends the session: sshd closes it and its shell goes.
        driver.click(driver.element("the tab's close button", "return document.querySelector("
                                    f"'[data-testid=\"tab-{session}\"] .tab-close');"))
        driver.click(dialog_button(driver, "Close session?", "Close"))
        wait_for("the disconnect_session call", lambda: bridge_calls(driver, "disconnect_session"))
        assert bridge_calls(driver, "disconnect_session") == [{"sessionId": session}]
        wait_for("the remote shell to end", lambda: sshd.shells() == [])
        wait_for("sshd to close the session", lambda: "logout" in sshd.logged())
        assert not driver.script("return !!document.querySelector('.terminal-view');")
        assert app.poll() is None
    except Exception:
        diagnose(driver, x, out, sshd)
        raise
    finally:
        sshd.stop()
