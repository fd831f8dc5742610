#!/usr/bin/env python3
"""The real program under Xvfb and a D-Bus session of its own, driven through
WebKitWebDriver and X11 window-manager messages.

    desktop_test.py --binary build/bin/corvane --out build/desktop-tests CASE

Each CASE starts its own X server, then runs itself again inside
dbus-run-session, so every case has its own single-instance name space."""

import argparse
import difflib
import json
import os
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import case_terminal  # noqa: E402
from case_api import case_api  # noqa: E402
from case_bundle import case_bundle  # noqa: E402
from case_chat import case_chat, case_chat_no_model  # noqa: E402
from case_files import case_files  # noqa: E402
from case_import import case_import  # noqa: E402
from case_keys import case_keyboard_round, case_tab_keys  # noqa: E402
from case_memory import case_memory  # noqa: E402
from case_netbox import case_netbox  # noqa: E402
from case_paint import case_paint  # noqa: E402
from case_paste import case_paste  # noqa: E402
from case_pcap import case_pcap  # noqa: E402
from case_reply import case_reply  # noqa: E402
from case_settings import case_settings  # noqa: E402
from case_shells import case_shells  # noqa: E402
from case_typed import case_typed  # noqa: E402
from harness import wait_for  # noqa: E402


def ready(driver):
    """The interface has started (its event entry point exists); from then on every
    event the shell delivers is also recorded for the test."""
    wait_for("the interface's event entry point",
             lambda: driver.script("return typeof window.__corvaneEvent === 'function'"))
    driver.script("if (!window.__corvaneEventLog) {"
                  "  const log = []; const deliver = window.__corvaneEvent;"
                  "  window.__corvaneEventLog = log;"
                  "  window.__corvaneEvent = (m) => {"
                  "    log.push(typeof m === 'string' ? JSON.parse(m) : m); return deliver(m); };"
                  "}"
                  "return true;")
    return harness.wait_rendered(driver)


def attach(desktop, *args):
    app, port = desktop.start_app(*args)
    driver = harness.WebDriver(port)
    desktop.procs.append(driver.proc)
    driver.start_session()
    ready(driver)
    return app, driver


def case_bridge(desktop, out):
    app, driver = attach(desktop)
    # Application commands, through the same bridge call the page makes.
    assert driver.bridge({"kind": "invoke", "cmd": "network_state", "args": {}}) == {"ok": "connected"}
    assert driver.bridge({"kind": "invoke", "cmd": "no_such_command"}) == {"err": "Command no_such_command not found"}
    assert driver.bridge({"kind": "invoke", "cmd": "set_menu_checked", "args": {"checked": True}}) == {
        "err": "invalid args `id` for command `set_menu_checked`: command set_menu_checked missing required key id"}
    for checked in (True, False, True):
        assert driver.bridge({"kind": "invoke", "cmd": "set_menu_checked",
                              "args": {"id": "view-button-bar", "checked": checked}}) == {"ok": None}
    # Shell services: granted ones answer, anything else is refused before it runs.
    assert driver.bridge({"kind": "plugin", "plugin": "app", "op": "version"}) == {"ok": "0.1.0"}
    assert "err" in driver.bridge({"kind": "plugin", "plugin": "window", "op": "close"})
    assert "err" in driver.bridge({"kind": "plugin", "plugin": "opener", "op": "open_url",
                                   "args": {"url": "https://example.com/"}})
    assert driver.bridge({"kind": "plugin", "plugin": "updater", "op": "check"}) == {"ok": None}
    assert driver.bridge({"kind": "plugin", "plugin": "clipboard", "op": "write_text",
                          "args": {"text": "show ip route"}}) == {"ok": None}
    assert driver.bridge({"kind": "plugin", "plugin": "clipboard", "op": "read_text"}) == {"ok": "show ip route"}
    assert "err" in driver.bridge("not json")
    # An interface event comes back to the page like a core event.
    assert driver.bridge({"kind": "emit", "event": "ui:focus-terminal:abc", "payload": {"x": 1}}) == {"ok": None}
    wait_for("the page's own event", lambda: {"event": "ui:focus-terminal:abc", "payload": {"x": 1}} in driver.events())
    # Setting a check mark is not a click: no "menu:" event came before the page's own.
    assert [e["event"] for e in driver.events()] == ["ui:focus-terminal:abc"], driver.events()
    # The security policy holds: an inline script does not run, the page's own module did.
    assert driver.script("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                         "document.head.append(s); return window.__inline === undefined;")
    # Any unknown path of the asset scheme answers with the index document.
    title = driver.async_script("const done = arguments[0];"
                                "fetch('/settings').then((r) => r.text()).then((t) => done(t.includes('<title>Corvane</title>')),"
                                " (e) => done('failed: ' + e));")
    assert title is True, title
    x = harness.X11(desktop.env["DISPLAY"])
    window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))
    # The page's own background colour on screen: the web view painted the interface.
    rgb = driver.script("return getComputedStyle(document.body).backgroundColor.match(/\\d+/g).slice(0, 3).map(Number);")
    colours = wait_for("the painted page",
                       lambda: tuple(rgb) in x.screenshot(os.path.join(out, "desktop-window.png")))
    assert colours
    # With nothing open, closing the window ends the program without asking.
    x.request_close(window)
    assert app.wait(timeout=harness.DEADLINE) == 0


def case_deep_links(desktop, out):
    app, driver = attach(desktop)
    # A second start without a URL brings the window forward and announces nothing.
    second = desktop.run_app()
    assert second.returncode == 0, second.stdout + second.stderr
    second = desktop.run_app("corvane://auth/callback?code=1", "https://corvane.app/x", "corvanex://nope",
                             "CORVANE://Second/path")
    assert second.returncode == 0, second.stdout + second.stderr
    links = wait_for("two deep links", lambda: [e for e in driver.events() if e["event"] == "deep-link://new-url"]
                     if len([e for e in driver.events() if e["event"] == "deep-link://new-url"]) >= 2 else None)
    assert [e["payload"] for e in links] == [["corvane://auth/callback?code=1"], ["corvane://Second/path"]], links
    assert app.poll() is None, "the first instance ended"


class FakeCloud:
    """The cloud service's GET /me on loopback: only the bearer token the test
    expects is honoured."""

    def __init__(self, access):
        import http.server
        import threading
        expected = "Bearer " + access

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                ok = self.path == "/me" and self.headers.get("Authorization") == expected
                body = (b'{"user_id":"u-desktop","org_id":"o","usage":{"period_start":1,"total_input_tokens":0,'
                        b'"total_output_tokens":0,"percent_of_budget":0}}' if ok else b'{"error":"unauthorized"}')
                self.send_response(200 if ok else 401)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def start_keyring(desktop):
    """An unlocked gnome-keyring on this case's own session bus."""
    home = desktop.env["HOME"]
    for d in (".cache", ".local/share/keyrings"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                               env=desktop.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    keyring.stdin.write(b"pw")
    keyring.stdin.close()
    desktop.procs.append(keyring)

    def owned():
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            "string:org.freedesktop.secrets"], env=desktop.env, capture_output=True, text=True)
        return "boolean true" in r.stdout
    wait_for("the Secret Service", owned)


def browser_stand_in(desktop):
    """Makes a recorder the desktop's default browser; returns the file it writes each URL to."""
    opened = os.path.join(desktop.env["HOME"], "opened-urls")
    apps = os.path.join(desktop.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "corvane-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
                f"Exec=sh -c 'echo \"$1\" >>{opened}' sh %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    os.makedirs(desktop.env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(desktop.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=corvane-test-browser.desktop\n"
                "x-scheme-handler/https=corvane-test-browser.desktop\n")
    return opened


def case_cloud_signin(desktop, out):
    access, refresh = "Access-Canary-4d1c", "Refresh-Canary-93ab"
    fake = FakeCloud(access)
    try:
        start_keyring(desktop)
        desktop.env.update(CORVANE_TEST_CLOUD_API_ORIGIN=fake.origin, CORVANE_LOG="trace", USER="desktop-signin")
        opened = browser_stand_in(desktop)
        app, driver = attach(desktop)

        def signin_events():
            return [e for e in driver.events() if e["event"].startswith("cloud:signin-")]

        def deliver(url, count):
            second = desktop.run_app(url)
            assert second.returncode == 0, second.stdout + second.stderr
            assert access not in second.stdout + second.stderr and refresh not in second.stdout + second.stderr
            return wait_for(f"sign-in event {count}", lambda: signin_events() if len(signin_events()) >= count else None)

        assert driver.bridge({"kind": "invoke", "cmd": "cloud_me", "args": {}}) == {
            "err": "Not signed in \u2014 complete the sign-in flow first"}
        started = driver.bridge({"kind": "invoke", "cmd": "cloud_signin_start", "args": {}})
        prefix = fake.origin + "/auth/desktop?state="
        assert started["ok"].startswith(prefix), started
        state = started["ok"][len(prefix):]
        # The configured origin's sign-in page goes through the shell's opener to the
        # desktop's browser; a look-alike origin does not.
        for url in (fake.origin.replace("127.0.0.1", "127.0.0.1.evil.example") + "/",
                    fake.origin.replace("http://", "http://u@") + "/", fake.origin.replace("http:", "https:") + "/"):
            assert driver.bridge({"kind": "plugin", "plugin": "opener", "op": "open_url", "args": {"url": url}}) == {
                "err": f"opener.open_url not allowed for {url}"}
        assert driver.bridge({"kind": "plugin", "plugin": "opener", "op": "open_url",
                              "args": {"url": started["ok"]}}) == {"ok": None}
        wait_for("the browser to receive the sign-in page",
                 lambda: os.path.exists(opened) and open(opened).read() == started["ok"] + "\n")
        # Each refusal in the order the callback tests for them; the pending state stays.
        refusals = [("corvane://auth/callback?access=a&refresh=r", "missing_state"),
                    (f"corvane://auth/callback?state={state}&refresh=r", "missing_access"),
                    (f"corvane://auth/callback?state={state}&access=a", "missing_refresh"),
                    (f"corvane://auth/callback?state={state.upper()}&access=a&refresh=r", "state_mismatch")]
        for i, (url, code) in enumerate(refusals, start=1):
            events = deliver(url, i)
            assert events[-1] == {"event": "cloud:signin-error", "payload": code}, events
        # The genuine callback, from a second start of the program, signs the first one in.
        events = deliver(f"corvane://auth/callback?state={state}&access={access}&refresh={refresh}", 5)
        assert events[-1] == {"event": "cloud:signin-success", "payload": None}, events
        me = driver.bridge({"kind": "invoke", "cmd": "cloud_me", "args": {}})
        assert me["ok"]["user_id"] == "u-desktop", me
        # A replay is refused.
        events = deliver(f"corvane://auth/callback?state={state}&access=x&refresh=y", 6)
        assert events[-1] == {"event": "cloud:signin-error", "payload": "state_mismatch"}, events
        lookup = subprocess.run(["secret-tool", "lookup", "service", "corvane-cloud", "username",
                                 "desktop-signin:refresh_token"], env=desktop.env, capture_output=True, text=True)
        assert lookup.stdout == refresh, lookup
        app.terminate()
        log = app.communicate(timeout=harness.DEADLINE)[0]
        assert "sign-in complete; tokens persisted" in log, log[-3000:]
        assert access not in log and refresh not in log, "a token reached the log"
    finally:
        fake.stop()


def case_quit(desktop, out):
    app, driver = attach(desktop, "--test-open-session")
    x = harness.X11(desktop.env["DISPLAY"])
    window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))
    # The interface answers a confirm-quit at once when it has no tab of its own,
    # so the question is recorded here but kept from it: the core alone must hold
    # the close back.
    driver.script("const deliver = window.__corvaneEvent;"
                  "window.__corvaneEvent = (m) => {"
                  "  const e = typeof m === 'string' ? JSON.parse(m) : m;"
                  "  if (e.event === 'app:confirm-quit') { window.__corvaneEventLog.push(e); return; }"
                  "  return deliver(m); };"
                  "return true;")

    def asked():
        return [e for e in driver.events() if e["event"] == "app:confirm-quit"]

    x.request_close(window)
    wait_for("app:confirm-quit", lambda: len(asked()) == 1)
    x.request_close(window)
    wait_for("a second app:confirm-quit", lambda: len(asked()) == 2)
    assert asked()[0]["payload"] is None
    # The menu's quit key, pressed in the page: the same question, and the key
    # never reaches the page as a keystroke.
    x.focus(window)
    driver.script("window.__quitKeys = 0;"
                  "window.addEventListener('keydown', (e) => { if (e.key.toLowerCase() === 'q') window.__quitKeys++; }, true);"
                  "return true;")
    x.keys("ctrl", "shift", "q")
    wait_for("app:confirm-quit from Ctrl+Shift+Q", lambda: len(asked()) == 3)
    assert driver.script("return window.__quitKeys;") == 0
    assert app.poll() is None, "the program ended although a session is open"
    assert x.find_window("Corvane"), "the window closed although a session is open"
    # The user agrees: the program ends with status 0 although the session is still open.
    try:
        driver.async_script("const done = arguments[0];"
                            "window.webkit.messageHandlers.corvane.postMessage("
                            "JSON.stringify({kind: 'invoke', cmd: 'confirm_quit', args: {}})); done(null);")
    except AssertionError:
        pass  # the program may end before the driver hears back from the page
    assert app.wait(timeout=harness.DEADLINE) == 0


def case_context_failure(desktop, out):
    result = desktop.run_app("--test-fail-context")
    assert result.returncode == 101, (result.returncode, result.stdout, result.stderr)
    assert "application context" in result.stderr


def case_long_run(desktop, out):
    """The window outlives the script engine's idle clean-up: a minute after its
    first page calls the program still runs and answers."""
    app, driver = attach(desktop)
    assert driver.bridge({"kind": "invoke", "cmd": "network_state", "args": {}}) == {"ok": "connected"}
    end = time.monotonic() + 65
    while time.monotonic() < end:
        assert app.poll() is None, f"the program ended with status {app.returncode}"
        time.sleep(1)
    assert driver.bridge({"kind": "invoke", "cmd": "network_state", "args": {}}) == {"ok": "connected"}
    assert driver.bridge({"kind": "plugin", "plugin": "app", "op": "version"}) == {"ok": "0.1.0"}
    x = harness.X11(desktop.env["DISPLAY"])
    x.request_close(wait_for("the Corvane window", lambda: x.find_window("Corvane")))
    assert app.wait(timeout=harness.DEADLINE) == 0


INVENTORY = """# lab inventory, kept by hand
groups = [ "lab" ]   # racks

[auth.lab]     # shared login
username  = 'netops'
secret = { backend = "prompt" }

[[device]]
id     = "edge1"   # primary
host   = "192.0.2.1"
vendor = "junos"
auth   = "lab"

# end of devices
"""


def case_add_device(desktop, out):
    inventory = os.path.join(desktop.env["HOME"], "corvane.toml")
    with open(inventory, "w") as f:
        f.write(INVENTORY)
    desktop.env["CORVANE_INVENTORY"] = inventory
    app, driver = attach(desktop)
    in_dialog = "const d = [...document.querySelectorAll('[role=dialog]')].find((e) => e.getAttribute('aria-label') === 'New device' || e.textContent.includes('New device'));"
    by_label = in_dialog + ("if (!d) return null;"
                            "const l = [...d.querySelectorAll('label')].find((e) => e.textContent.trim() === arguments[0]);"
                            "return l && (l.control || d.querySelector('#' + CSS.escape(l.htmlFor)));")
    driver.click(driver.element("the Add device button",
                                "return document.querySelector('[data-testid=add-device-button]');"))
    driver.type(driver.element("the Friendly Name field", by_label, "Friendly Name"), "lab-r9")
    driver.type(driver.element("the Host field", by_label, "Host"), "198.51.100.9")
    # No vendor is chosen for the user: it decides what the agent may run.
    driver.click(driver.element("the vendor picker", in_dialog + (
        "return d && [...d.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Pick a vendor');")))
    driver.click(driver.element("the Junos vendor", "return [...document.querySelectorAll('[role=option]')]"
                                ".find((o) => o.textContent.trim() === 'Juniper Junos');"))
    driver.click(driver.element("the lab profile", by_label.replace(
        "return l && (l.control || d.querySelector('#' + CSS.escape(l.htmlFor)));",
        "const s = l && (l.control || d.querySelector('#' + CSS.escape(l.htmlFor)));"
        "return s && [...s.options].find((o) => o.value === 'lab');"), "Auth profile"))
    os.makedirs(out, exist_ok=True)
    harness.X11(desktop.env["DISPLAY"]).screenshot(os.path.join(out, "add-device-dialog.png"))
    driver.click(driver.element("the Save button", in_dialog + (
        "return d && [...d.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Save');")))

    def written():
        with open(inventory) as f:
            text = f.read()
        return text if text != INVENTORY else None

    after = wait_for("corvane.toml to change", written)
    diff = [line for line in difflib.ndiff(INVENTORY.splitlines(), after.splitlines()) if line[:1] in "+-"]
    assert all(line.startswith("+ ") for line in diff), diff
    added = [line[2:] for line in diff]
    assert [line for line in added if line] == [
        "[[device]]", 'id = "lab-r9"', 'host = "198.51.100.9"', 'vendor = "junos"', 'auth = "lab"'], added
    # The new device shows in the tree, read back through the core.
    wait_for("the new device's row", lambda: driver.script(
        "return !!document.querySelector('[data-testid=\"device-row-lab-r9\"]');"))
    with open(os.path.join(out, "add-device-corvane.toml"), "w") as f:
        f.write(after)


def case_keyboard(desktop, out):
    """Shortcuts, dialogs and the device tree with real key presses through the X
    server: the native menu's accelerators see every key before the page does."""
    inventory = os.path.join(desktop.env["HOME"], "corvane.toml")
    with open(inventory, "w") as f:
        f.write(INVENTORY)
    desktop.env["CORVANE_INVENTORY"] = inventory
    app, driver = attach(desktop)
    x = harness.X11(desktop.env["DISPLAY"])
    window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))
    row = driver.element("the edge1 row", "return document.querySelector('[data-testid=\"device-row-edge1\"]');")
    driver.click(row)
    x.focus(window)
    wait_for("the edge1 row focused", lambda: driver.script(
        "return document.activeElement && document.activeElement.dataset.testid === 'device-row-edge1';"))

    def palette():
        return driver.script("const i = document.querySelector('.palette input');"
                             "return i ? i.placeholder : null;")

    # Ctrl+K reaches the page: the full palette, and a second Ctrl+K closes it.
    x.keys("ctrl", "k")
    assert wait_for("the palette", palette) == "Type a command or search devices...", palette()
    x.keys("ctrl", "k")
    wait_for("the palette to close", lambda: palette() is None)
    assert not [e for e in driver.events() if e["event"] == "menu:jump-to-session"], driver.events()

    def menu_items():
        return driver.script("const m = document.querySelector('[role=menu]');"
                             "return m ? [...m.querySelectorAll('[role=menuitem]')].map((i) => i.textContent.trim()) : null;")

    # Shift+F10 and the Menu key on a focused row open that device's menu.
    for combo in (("shift", "f10"), ("menu",)):
        driver.script("document.querySelector('[data-testid=\"device-row-edge1\"]').focus(); return true;")
        x.keys(*combo)
        items = wait_for(f"the device menu from {combo}", menu_items)
        assert items[:3] == ["Connect", "Edit device...", "Delete device..."], items
        x.keys("escape")
        wait_for("the menu to close", lambda: menu_items() is None)

    # The arrow keys move along the tree, which is one Tab stop.
    assert driver.script("return [...document.querySelectorAll('[role=tree] [tabindex=\"0\"]')].length;") == 1
    x.keys("up")
    wait_for("the lab group focused", lambda: driver.script(
        "return document.activeElement.dataset.testid === 'group-row-lab';"))

    # The delete confirmation starts on Cancel and Tab never leaves it.
    driver.script("document.querySelector('[data-testid=\"device-row-edge1\"]').focus(); return true;")
    x.keys("shift", "f10")
    wait_for("the device menu", menu_items)
    driver.click(driver.element("Delete device...", "return [...document.querySelectorAll('[role=menuitem]')]"
                                ".find((i) => i.textContent.trim() === 'Delete device...');"))
    focused = "const d = document.querySelector('[role=alertdialog]'); const a = document.activeElement;" \
              "return d ? (d.contains(a) ? a.textContent.trim() : 'outside: ' + a.tagName + ' ' + a.className) : null;"
    assert wait_for("the confirmation", lambda: driver.script(focused)) == "Cancel", driver.script(focused)
    # Each Tab moves the focus; wait for the move, not a fixed time (a loaded
    # machine shows it late).
    seen = []
    for _ in range(5):
        before = driver.script(focused)
        x.keys("tab")
        seen.append(wait_for(f"the focus to move from {before!r}",
                             lambda: (lambda f: f if f != before else None)(driver.script(focused))))
    assert seen == ["Delete", "Cancel", "Delete", "Cancel", "Delete"], seen
    x.keys("shift", "tab")
    wait_for("Cancel again", lambda: driver.script(focused) == "Cancel")
    x.keys("escape")
    wait_for("the confirmation to close", lambda: driver.script(focused) is None)
    with open(inventory) as f:
        assert f.read() == INVENTORY, "the inventory changed"


CASES = {"keyboard": case_keyboard, "keyboard_round": case_keyboard_round, "bridge": case_bridge, "deep_links": case_deep_links, "quit": case_quit,
         "cloud_signin": case_cloud_signin,
         "context_failure": case_context_failure, "add_device": case_add_device,
         "long_run": case_long_run, "shells": case_shells,
         "terminal": case_terminal.case_terminal, "chat": case_chat, "chat_no_model": case_chat_no_model,
         "paste": case_paste, "paint": case_paint,
         "reply": case_reply, "import": case_import, "api": case_api, "netbox": case_netbox,
         "settings": case_settings, "bundle": case_bundle, "memory": case_memory, "pcap": case_pcap, "files": case_files,
         "typed": case_typed, "tab_keys": case_tab_keys}


def inner(args):
    tmp = harness.temp_dir()
    env = harness.isolated_env(tmp)
    desktop = harness.Desktop(os.path.abspath(args.binary), env)
    try:
        CASES[args.case](desktop, os.path.abspath(args.out))
        print(f"{args.case}: 1 passed, 0 failed")
        return 0
    except Exception:
        traceback.print_exc()
        for p in desktop.procs:
            if p.stdout and p.poll() is not None:
                print(p.stdout.read()[-4000:], file=sys.stderr)
        print(f"{args.case}: 0 passed, 1 failed")
        return 1
    finally:
        desktop.stop()
        harness.remove(tmp)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    xvfb = harness.Xvfb()
    try:
        # The file dialog keeps its look (location bar or path buttons) in the
        # desktop's settings store, which services of the session bus would
        # share with every other test on the machine: each case gets its own,
        # in memory.
        env = dict(os.environ, DISPLAY=xvfb.display, GSETTINGS_BACKEND="memory")
        cmd = ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--inner", "--binary",
               args.binary, "--out", args.out, args.case]
        return subprocess.run(cmd, env=env, timeout=300).returncode
    finally:
        xvfb.stop()


if __name__ == "__main__":
    sys.exit(main())
