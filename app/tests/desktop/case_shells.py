"""Local shells in the real window: the Terminal panel's sidebar opens a shell
in a tab, keystrokes typed into the terminal reach it and its answer shows."""

import base64
import os
import sys
import time

import harness
from harness import wait_for


def _record_events(driver):
    """Records what the shell delivers to the page from now on. The interface has
    rendered, so its own receiver is in place and is wrapped, not replaced."""
    driver.script("if (!window.__shellsEventLog) {"
                  "  const log = []; const deliver = window.__corvaneEvent;"
                  "  window.__shellsEventLog = log;"
                  "  const b64 = (a) => { let s = ''; for (const b of a) s += String.fromCharCode(b); return btoa(s); };"
                  # Output comes as bytes from the window's web process module.
                  "  const plain = (m) => m.payload && m.payload.data instanceof Uint8Array"
                  "    ? { event: m.event, payload: { session_id: m.payload.session_id, data_b64: b64(m.payload.data) } } : m;"
                  "  window.__corvaneEvent = (m) => { log.push(plain(typeof m === 'string' ? JSON.parse(m) : m)); return deliver(m); };"
                  "}"
                  "return true;")


def _events(driver):
    return driver.script("return window.__shellsEventLog;")


def _output(driver, session_id):
    """Everything the core sent to the tab of `session_id`, decoded."""
    chunks = [e["payload"]["data_b64"] for e in _events(driver) if e["event"] == f"pty:{session_id}:output"]
    return b"".join(base64.b64decode(c + "=" * (-len(c) % 4)) for c in chunks).decode("utf-8", "replace")


def _drawn(driver, session_id):
    """The emulator has taken in every byte the core sent (the prompt before the
    event log started included), then had a moment to paint: a busy machine's
    Xvfb shows WebKit's frames late."""
    sent = len(_output(driver, session_id).encode("utf-8"))
    wait_for("the output on screen", lambda: driver.script("return window.__corvaneTerminalStats.bytes;") >= sent)
    time.sleep(3)


def case_shells(desktop, out):
    from desktop_test import attach  # the runner imports this module; import it back only when called

    # A plain POSIX shell as the default: root's interactive bash start-up is slow here.
    desktop.env["SHELL"] = "/bin/sh"
    app, driver = attach(desktop)
    _record_events(driver)
    x = harness.X11(desktop.env["DISPLAY"])
    window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))

    driver.click(driver.element("the Terminal panel", "return [...document.querySelectorAll('[role=tab]')]"
                                ".find((t) => t.textContent.trim() === 'Terminal');"))
    sh = driver.element("the sh entry", "return document.querySelector('[data-testid=\"shell-sh\"]');")
    assert driver.script("return document.querySelector('[data-testid=\"shell-sh\"] .badge')?.textContent") == "default"
    driver.click(sh)

    views = ("return [...document.querySelectorAll('[data-testid^=\"terminal-\"]')]"
             ".map((v) => v.dataset.testid.slice('terminal-'.length)).filter((id) => id.length === 36);")
    session_id = wait_for("the local shell tab", lambda: driver.script(views))[0]
    assert driver.script(views) == [session_id]
    tabs = "return [...document.querySelectorAll('[role=tablist][aria-label=Sessions] [role=tab]')].map((t) => t.textContent.trim());"
    assert wait_for("the tab's label", lambda: driver.script(tabs)) == ["sh"], driver.script(tabs)
    # The terminal takes the keys: real key presses through WebDriver into its input.
    keys = driver.element("the terminal's input", "return document.querySelector("
                          f"'[data-testid=\"terminal-{session_id}\"] .xterm-helper-textarea');")
    # The prompt reaches the screen even when it came before the view had loaded.
    wait_for("the shell's prompt on screen", lambda: driver.script("return window.__corvaneTerminalStats.bytes > 0;"))
    x.focus(window)
    driver.type(keys, "echo $((6*7))\ue007")
    try:
        wait_for("42 from the shell", lambda: "\r\n42\r\n" in _output(driver, session_id))
    except AssertionError:
        os.makedirs(out, exist_ok=True)
        x.screenshot(os.path.join(out, "local-shell-failure.png"))
        print("shells: the tab received", repr(_output(driver, session_id)), file=sys.stderr)
        raise
    # With the DOM renderer the screen's text can be read; WebGL draws on a canvas.
    rows = driver.script(f"return document.querySelector('[data-testid=\"terminal-{session_id}\"] .xterm-rows')?.textContent ?? null;")
    if rows is not None:
        wait_for("42 on the screen", lambda: "42" in driver.script(
            f"return document.querySelector('[data-testid=\"terminal-{session_id}\"] .xterm-rows').textContent;"))
    os.makedirs(out, exist_ok=True)
    _drawn(driver, session_id)
    x.screenshot(os.path.join(out, "local-shell-42.png"))

    # Ctrl+D at the prompt ends the shell; Enter brings a new one under the same id.
    driver.type(keys, "\ue009d\ue009")
    wait_for("the shell's end", lambda: any(e["event"] == f"pty:{session_id}:closed" for e in _events(driver)))
    status = "return document.querySelector('[data-testid=terminal-status]')?.textContent ?? null;"
    assert wait_for("the ended mark", lambda: driver.script(status)) == "the shell exited — press Enter for a new shell"
    driver.type(keys, "\ue007")
    wait_for("the restarted tab", lambda: driver.script(status) is None)
    assert driver.script(views) == [session_id], driver.script(views)
    driver.type(keys, "echo again-$((6*7))\ue007")
    wait_for("42 from the new shell", lambda: "again-42" in _output(driver, session_id))
    _drawn(driver, session_id)
    x.screenshot(os.path.join(out, "local-shell-restarted.png"))

    # A flood and the shell's end straight after: output and the end reach the
    # page by different ways, and every byte still comes before the end.
    before = len(_events(driver))
    driver.type(keys, "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo flood-$((6*7)); exit\ue007")
    closed = f"pty:{session_id}:closed"
    wait_for("the flooding shell's end", lambda: any(e["event"] == closed for e in _events(driver)[before:]))
    events = _events(driver)[before:]
    ends = [i for i, e in enumerate(events) if e["event"] == closed]
    outputs = [i for i, e in enumerate(events) if e["event"] == f"pty:{session_id}:output"]
    assert len(ends) == 1 and outputs and outputs[-1] < ends[0], (ends, outputs[-3:])
    flood = _output(driver, session_id)
    assert flood.count("x") >= 3_000_000 and "flood-42" in flood, len(flood)
    _drawn(driver, session_id)

    # A local shell alone does not hold back quitting: closing the window with
    # the shell running asks nothing (a question would wait for an answer) and
    # the program ends cleanly.
    x.request_close(window)
    assert app.wait(timeout=60) == 0, app.stdout.read()[-4000:]
