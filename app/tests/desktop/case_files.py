"""File transfer in the real window against the real core and OpenSSH's
sftp-server on loopback: opened from the Files sidebar, an upload by a
double-click and a download by a row drag made with real pointer events
(xdotool), a lost sftp-server and the Reconnect that keeps both folders, and
closing the tab while a transfer is held up."""

import json
import os
import signal

import harness
from case_terminal import LoopbackSshd, bridge_calls, dialog_button, record_bridge, write_inventory
from harness import wait_for, xdotool

DEVICE = "lab-sftp"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"


class SftpSshd(LoopbackSshd):
    """sshd on a free loopback port whose sftp subsystem is OpenSSH's
    sftp-server started in `home`, so "." is a folder of the test's own."""

    def __init__(self, folder, home):
        super().__init__(folder, session=f"Subsystem sftp {SFTP_SERVER} -d {home}\n")

    def sftp_servers(self):
        """The sftp-server processes under this sshd (no other sshd's)."""
        def is_sftp_server(pid):
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return f.read().split(b"\0")[0] == SFTP_SERVER.encode()
        return self.descendants(is_sftp_server)

    def signal_sftp_servers(self, sig):
        for pid in self.sftp_servers():
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass

    def stop(self):
        self.signal_sftp_servers(signal.SIGCONT)
        super().stop()


# The last pointer position and the drag events the page saw, for calibrating
# screen coordinates and for waiting on a drag's steps instead of on time.
POINTER_LOG = """
if (!window.__pointerLog) {
  const log = { move: null, drags: [] };
  window.__pointerLog = log;
  document.addEventListener('mousemove', (e) => { log.move = [e.clientX, e.clientY]; }, true);
  for (const t of ['dragstart', 'dragenter', 'dragover', 'drop', 'dragend']) {
    document.addEventListener(t, (e) => {
      const panel = e.target instanceof Element ? e.target.closest('[data-testid^="files-panel-"]') : null;
      const last = log.drags[log.drags.length - 1];
      const where = panel ? panel.dataset.testid : null;
      if (!(last && last[0] === t && last[1] === where)) log.drags.push([t, where]);
    }, true);
  }
}
return true;
"""


class Pointer:
    """Real pointer events through the X server, aimed at page elements."""

    def __init__(self, desktop, driver):
        self.env, self.driver = desktop.env, driver
        assert driver.script(POINTER_LOG)
        # Where the page's origin is on the screen: move twice and read back what
        # the page saw (the window's menu bar sits above the view).
        seen = []
        for sx, sy in ((700, 500), (720, 520)):
            xdotool(self.env, "mousemove", "--sync", str(sx), str(sy))
            seen.append(wait_for("the page to see the pointer", lambda: (lambda m: m if m and m not in seen else None)(
                driver.script("return window.__pointerLog.move;"))))
        ratio = driver.script("return window.devicePixelRatio || 1;")
        self.dx, self.dy, self.ratio = 720 - seen[-1][0] * ratio, 520 - seen[-1][1] * ratio, ratio

    def centre(self, source, *args):
        rect = wait_for("an element on screen", lambda: self.driver.script(
            "const e = (() => {" + source + "})(); if (!e) return null;"
            "e.scrollIntoView({block: 'nearest'}); const r = e.getBoundingClientRect();"
            "return r.width > 0 ? [r.left + r.width / 2, r.top + r.height / 2] : null;", *args))
        return round(self.dx + rect[0] * self.ratio), round(self.dy + rect[1] * self.ratio)

    def move(self, x, y):
        xdotool(self.env, "mousemove", "--sync", str(x), str(y))

    def double_click(self, source, *args):
        x, y = self.centre(source, *args)
        self.move(x, y)
        xdotool(self.env, "click", "--repeat", "2", "--delay", "60", "1")

    def drags(self):
        return self.driver.script("return window.__pointerLog.drags;")

    def drag(self, source, target, *args):
        """Presses on `source`, moves to `target` in steps as a hand does, waiting
        for the page to see the drag start and reach the target, and releases."""
        self.driver.script("window.__pointerLog.drags = []; return true;")
        (x0, y0), (x1, y1) = self.centre(source, *args), self.centre(target, *args)
        self.move(x0, y0)
        xdotool(self.env, "mousedown", "1")
        step = 0
        # GTK starts a drag after a few pixels of motion with the button held.
        def started():
            nonlocal step
            step += 1
            self.move(x0 + 2 * step, y0 + step)
            return any(d[0] == "dragstart" for d in self.drags())
        wait_for("the page's dragstart", started, step=0.05)
        n = 12
        for i in range(1, n + 1):
            self.move(x0 + (x1 - x0) * i // n, y0 + (y1 - y0) * i // n)
        target_panel = self.driver.script(
            "const e = (() => {" + target + "})(); return e.closest('[data-testid^=\"files-panel-\"]').dataset.testid;",
            *args)
        nudge = 0

        def over():
            nonlocal nudge
            nudge = (nudge + 1) % 4
            self.move(x1 + nudge, y1)
            return ["dragover", target_panel] in self.drags()
        wait_for("the drag over its target", over, step=0.05)
        xdotool(self.env, "mouseup", "1")
        wait_for("the page's dragend", lambda: any(d[0] == "dragend" for d in self.drags()))


def panel(side):
    return f"document.querySelector('[data-testid=\"files-panel-{side}\"]')"


def row_js(side):
    """A script returning the row named arguments[0] on that side."""
    return f"return {panel(side)}.querySelector(`[data-testid=files-row][data-name=\"${{CSS.escape(arguments[0])}}\"]`);"


def names(driver, side):
    return driver.script(f"const p = {panel(side)}; return p ? [...p.querySelectorAll('[data-testid=files-row]')]"
                         ".map((r) => r.dataset.name) : null;") or []


def path_field(driver, side):
    return driver.script(f"const p = {panel(side)}; const i = p && p.querySelector('input.files-path');"
                         "return i ? i.value : null;")


def transfers(driver):
    """The latest transfer event of each transfer id, in arrival order."""
    latest = {}
    for e in driver.events():
        if e["event"] == "files:transfer:update":
            latest[e["payload"]["id"]] = e["payload"]
    return latest


def queue_state(driver, transfer_id):
    return driver.script("const r = document.querySelector(`[data-testid=\"transfer-${arguments[0]}\"]`);"
                         "return r ? r.textContent : null;", transfer_id)


def barrier(driver, name):
    """Everything the shell had emitted before this call has reached the page."""
    assert driver.bridge({"kind": "emit", "event": f"ui:test-barrier:{name}", "payload": None}) == {"ok": None}
    wait_for(f"barrier {name}", lambda: any(e["event"] == f"ui:test-barrier:{name}" for e in driver.events()))


def submit_path(desktop, driver, side, path):
    """Types the path into the side's path field with the keyboard and presses
    Enter once the field holds exactly that text."""
    field = f"return {panel(side)}.querySelector('input.files-path');"
    driver.click(driver.element(f"the {side} path field", field))
    wait_for("the path field focused", lambda: driver.script(
        f"return document.activeElement === (() => {{ {field} }})();"))
    for attempt in range(5):
        xdotool(desktop.env, "key", "--clearmodifiers", "ctrl+a")
        xdotool(desktop.env, "type", "--delay", "5", path)
        try:
            wait_for("the typed path", lambda: path_field(driver, side) == path, deadline=5)
            break
        except AssertionError:
            if attempt == 4:
                raise
    xdotool(desktop.env, "key", "Return")


def diagnose(driver, x, out, sshd):
    os.makedirs(out, exist_ok=True)
    x.screenshot(os.path.join(out, "files-failure.png"))
    print("events:", [e["event"] for e in driver.events()][-40:])
    print("transfers:", json.dumps(transfers(driver))[:3000])
    print("pane:", driver.script("const p = document.querySelector('[data-testid=file-transfer-pane]');"
                                 "return p ? p.innerText.slice(0, 3000) : null;"))
    print("path fields:", path_field(driver, "local"), path_field(driver, "remote"))
    print("sshd:", sshd.logged()[-2000:])


def open_from_sidebar(driver, x, window, device):
    """The Files view, the device's row and Enter: the host key is trusted and
    the file transfer tab opens; returns its session id."""
    driver.click(driver.element("the Files view", "return document.querySelector('[data-testid=view-files]');"))
    row = f"return document.querySelector('[data-testid=\"device-row-{device}\"]');"
    driver.click(driver.element(f"the {device} row", row))
    x.focus(window)
    wait_for("the row focused", lambda: driver.script(
        f"return document.activeElement && document.activeElement.dataset.testid === 'device-row-{device}';"))
    x.keys("return")
    driver.click(dialog_button(driver, "Verify host key", "Trust"))
    wait_for("the file transfer pane", lambda: driver.script(
        "return !!document.querySelector('[data-testid=file-transfer-pane]');"))
    connects = bridge_calls(driver, "files_connect")
    assert connects == [{"deviceId": device}], connects
    return driver.script("const t = [...document.querySelectorAll('[role=tab][data-tab-id]')]"
                         ".find((e) => e.classList.contains('is-active')); return t && t.dataset.tabId;")


def start(desktop):
    from desktop_test import attach
    home = desktop.env["HOME"]
    remote = os.path.join(home, "device-root")
    os.makedirs(os.path.join(remote, "inbox"))
    sshd = SftpSshd(os.path.join(home, "sshd"), remote)
    try:
        desktop.env["CORVANE_INVENTORY"] = write_inventory(home, sshd, DEVICE)
        app, driver = attach(desktop)
        record_bridge(driver)
        x = harness.X11(desktop.env["DISPLAY"])
        window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))
    except BaseException:
        sshd.stop()
        raise
    return sshd, remote, app, driver, x, window


def case_files(desktop, out):
    local = desktop.env["HOME"]
    with open(os.path.join(local, "report.txt"), "w") as f:
        f.write("uploaded by a double-click\n")
    os.makedirs(os.path.join(local, "stash"))
    with open(os.path.join(local, "backup"), "w") as f:
        f.write("a file\n")
    for raw in (b"caf\xe9.txt", b"caf\xe8.txt"):
        with open(os.path.join(local.encode(), raw), "wb") as f:
            f.write(raw)
    long_name = "n" * 246 + ".txt"
    with open(os.path.join(local, long_name), "w") as f:
        f.write("a name of 250 bytes\n")
    sshd, remote, app, driver, x, window = start(desktop)
    try:
        with open(os.path.join(remote, "config.bin"), "wb") as f:
            f.write(os.urandom(300_000))
        os.makedirs(os.path.join(remote, "backup"))
        with open(os.path.join(remote, "backup", "keep.cfg"), "w") as f:
            f.write("kept\n")
        with open(os.path.join(remote, "inbox", "held.bin"), "wb") as f:
            f.write(os.urandom(2_000_000))
        session = open_from_sidebar(driver, x, window, DEVICE)

        # "." settles on the absolute folder the server started in, in the field too.
        wait_for("the remote listing", lambda: "config.bin" in names(driver, "remote"))
        assert wait_for("the remote path", lambda: path_field(driver, "remote") == remote), path_field(driver, "remote")
        assert wait_for("the local path", lambda: path_field(driver, "local") == local), path_field(driver, "local")
        pointer = Pointer(desktop, driver)

        # Upload by a double-click on the local row: the queue reaches Done and the
        # remote list shows the file, byte for byte.
        wait_for("the local listing", lambda: "report.txt" in names(driver, "local"))
        pointer.double_click(row_js("local"), "report.txt")
        up = wait_for("the upload's transfer", lambda: [t for t in transfers(driver).values() if t["direction"] == "upload"])
        assert len(up) == 1 and up[0]["name"] == "report.txt", up
        wait_for("Done in the queue", lambda: "Done" in (queue_state(driver, up[0]["id"]) or ""))
        wait_for("the remote list refreshed", lambda: "report.txt" in names(driver, "remote"))
        with open(os.path.join(remote, "report.txt")) as f:
            assert f.read() == "uploaded by a double-click\n"
        assert bridge_calls(driver, "files_enqueue") == [{"args": {
            "session_id": session, "direction": "upload", "policy": "overwrite",
            "items": [{"source_path": os.path.join(local, "report.txt"), "dest_dir": remote}]}}]

        # Download by a row drag from the remote list onto the local one. The drop
        # reaches the page and the shell may report it too: one transfer only.
        pointer.drag(row_js("remote"), f"return {panel('local')}.querySelector('.files-list');", "config.bin")
        down = wait_for("the download's transfer",
                        lambda: [t for t in transfers(driver).values() if t["direction"] == "download"])
        wait_for("Done in the queue", lambda: "Done" in (queue_state(driver, down[0]["id"]) or ""))
        wait_for("the local list refreshed", lambda: "config.bin" in names(driver, "local"))
        barrier(driver, "after-drag")
        downloads = [a for a in bridge_calls(driver, "files_enqueue") if a["args"]["direction"] == "download"]
        assert downloads == [{"args": {
            "session_id": session, "direction": "download", "policy": "overwrite",
            "items": [{"source_path": os.path.join(remote, "config.bin"), "dest_dir": local}]}}], downloads
        assert len([t for t in transfers(driver).values() if t["direction"] == "download"]) == 1, transfers(driver)
        assert len(bridge_calls(driver, "files_check_conflicts")) == 2
        with open(os.path.join(remote, "config.bin"), "rb") as a, open(os.path.join(local, "config.bin"), "rb") as b:
            assert a.read() == b.read()
        # Both drops happened: the page's, and the shell's native one.
        assert ["drop", "files-panel-local"] in pointer.drags(), pointer.drags()
        assert any(e["event"] == "window:drag-drop" for e in driver.events()), "the shell reported no drop"

        # A file never replaces a folder: "Overwrite all" for the local file
        # "backup" over the remote folder "backup" ends in an error that says
        # why, and the folder keeps its file.
        pointer.double_click(row_js("local"), "backup")
        driver.click(dialog_button(driver, "1 item already exists", "Overwrite all"))
        over = wait_for("the backup transfer", lambda: [t for t in transfers(driver).values() if t["name"] == "backup"])
        wait_for("its error in the queue", lambda: "a file never replaces a folder" in (queue_state(driver, over[0]["id"]) or ""))
        assert os.path.isdir(os.path.join(remote, "backup")), os.listdir(remote)
        with open(os.path.join(remote, "backup", "keep.cfg")) as f:
            assert f.read() == "kept\n"
        assert [n for n in os.listdir(remote) if "corvane" in n] == [], os.listdir(remote)

        # Local names that are not UTF-8 are listed in their display form; an
        # upload of one ends in an error and writes nothing under another name.
        assert names(driver, "local").count("caf\ufffd.txt") == 2, names(driver, "local")
        pointer.double_click(row_js("local"), "caf\ufffd.txt")
        lossy = wait_for("the lossy name's transfer", lambda: [t for t in transfers(driver).values()
                                                             if t["name"] == "caf\ufffd.txt" and t["state"] == "error"])
        assert len(lossy) == 1, lossy
        assert [n for n in os.listdir(remote) if n.startswith("caf")] == [], os.listdir(remote)

        # A 250-byte name goes up whole, under its own name.
        pointer.double_click(row_js("local"), long_name)
        up_long = wait_for("the long name's transfer", lambda: [t for t in transfers(driver).values() if t["name"] == long_name])
        wait_for("Done for the long name", lambda: "Done" in (queue_state(driver, up_long[0]["id"]) or ""))
        with open(os.path.join(remote, long_name)) as f:
            assert f.read() == "a name of 250 bytes\n"

        # Other folders on both sides, then the session's sftp-server dies.
        pointer.double_click(row_js("local"), "stash")
        wait_for("the local side in stash", lambda: path_field(driver, "local") == os.path.join(local, "stash"))
        submit_path(desktop, driver, "remote", os.path.join(remote, "inbox"))
        wait_for("the remote side in inbox", lambda: names(driver, "remote") == ["held.bin"])
        assert path_field(driver, "remote") == os.path.join(remote, "inbox")
        killed = wait_for("the session's sftp-server", sshd.sftp_servers)
        sshd.signal_sftp_servers(signal.SIGTERM)
        banner = "The file transfer connection closed. Reconnecting keeps this tab and both folders."
        wait_for("the closed banner", lambda: driver.script(
            "const s = document.querySelector('.files-banner'); return s && s.textContent.includes(arguments[0]);", banner))
        assert driver.script(f"return {panel('remote')}.dataset.disabled === 'true';")
        driver.click(driver.element("Reconnect", "const s = document.querySelector('.files-banner');"
                                    "return s && [...s.querySelectorAll('button')].find((b) => b.textContent === 'Reconnect');"))
        wait_for("the banner gone", lambda: driver.script("return !document.querySelector('.files-banner');"))
        assert bridge_calls(driver, "files_reconnect") == [{"sessionId": session}]
        assert path_field(driver, "local") == os.path.join(local, "stash")
        assert path_field(driver, "remote") == os.path.join(remote, "inbox")
        wait_for("the remote list again", lambda: names(driver, "remote") == ["held.bin"])
        serving = wait_for("a new sftp-server", sshd.sftp_servers)
        assert not set(serving) & set(killed), (serving, killed)

        # A transfer that cannot finish (its server stopped): closing the tab asks
        # first; Keep open keeps it, Close disconnects once.
        sshd.signal_sftp_servers(signal.SIGSTOP)
        pointer.double_click(row_js("remote"), "held.bin")
        held = wait_for("the held transfer", lambda: [t for t in transfers(driver).values()
                                                      if t["name"] == "held.bin" and t["state"] in ("queued", "running")])
        tab_close = f"return document.querySelector('[data-testid=\"tab-{session}\"] .tab-close');"
        driver.click(driver.element("the tab's close button", tab_close))
        text = wait_for("the close question", lambda: driver.script(
            "const d = document.querySelector('[data-testid=close-dialog]'); return d && d.textContent;"))
        assert "Cancel transfers and close?" in text and f"1 transfer is still in progress to {DEVICE}" in text, text
        driver.click(dialog_button(driver, "Cancel transfers and close?", "Keep open"))
        wait_for("the question closed", lambda: driver.script("return !document.querySelector('[data-testid=close-dialog]');"))
        assert driver.script("return !!document.querySelector('[data-testid=file-transfer-pane]');")
        assert bridge_calls(driver, "files_disconnect") == []
        driver.click(driver.element("the tab's close button", tab_close))
        driver.click(dialog_button(driver, "Cancel transfers and close?", "Close"))
        wait_for("the disconnect", lambda: bridge_calls(driver, "files_disconnect"))
        wait_for("the pane gone", lambda: driver.script("return !document.querySelector('[data-testid=file-transfer-pane]');"))
        assert bridge_calls(driver, "files_disconnect") == [{"sessionId": session}]
        sshd.signal_sftp_servers(signal.SIGCONT)
        wait_for("the held transfer to end", lambda: transfers(driver)[held[0]["id"]]["state"] in ("cancelled", "error"))
        assert not os.path.exists(os.path.join(local, "stash", "held.bin"))
        assert app.poll() is None
    except Exception:
        diagnose(driver, x, out, sshd)
        raise
    finally:
        sshd.stop()
