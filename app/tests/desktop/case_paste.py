"""Multi-line pastes in the real window, into a shell of OpenSSH's sshd on
loopback: the clipboard shortcut and a button-bar button whose string pastes the
clipboard (the \\v escape) both stop at the paste dialog; "Paste" sends the text
as shown (edited or not) and the remote shell runs each line, Escape sends
nothing. What ran is read back from a file the remote shell wrote."""

import os
import time

import harness
from harness import wait_for
import case_terminal
from case_terminal import bridge_calls, dialog_button, screen_lines, type_keys

# A bar with one button that pastes the clipboard, in the preferences the
# interface loads at start.
BAR_BUTTON = {"id": "paste-clipboard", "label": "Clip", "value": "\\v"}


def with_paste_button(driver):
    driver.script("""
        const key = 'corvane.preferences';
        let prefs = {};
        try { prefs = JSON.parse(localStorage.getItem(key) || '{}') || {}; } catch (e) {}
        prefs.showButtonBar = true;
        prefs.buttonBars = [{ id: 'bar-1', name: 'Default', buttons: [arguments[0]] }];
        prefs.activeButtonBarId = 'bar-1';
        localStorage.setItem(key, JSON.stringify(prefs));
        location.reload();
        return true;
        """, BAR_BUTTON)


def set_clipboard(driver, text):
    """The system clipboard, through the shell's clipboard (GTK) as the page uses it."""
    done = driver.async_script("""
        const done = arguments[arguments.length - 1];
        const msg = JSON.stringify({ kind: 'plugin', plugin: 'clipboard', op: 'write_text', args: { text: arguments[0] } });
        Promise.resolve(window.webkit.messageHandlers.corvane.postMessage(msg)).then(() => done(true), (e) => done(String(e)));
        """, text)
    assert done is True, done


def paste_dialog(driver):
    return driver.script("""
        const d = document.querySelector('[data-testid="paste-dialog"]');
        return d ? { lines: d.querySelector('[data-testid="paste-line-count"]').textContent,
                     text: d.querySelector('[data-testid="paste-text"]').value } : null;
        """)


def focus_terminal(driver, x, window):
    x.focus(window)
    driver.script("document.querySelector('.terminal-view .xterm-helper-textarea').focus(); return true;")
    wait_for("the emulator focused", lambda: driver.script(
        "return document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea');"))


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def case_paste(desktop, out):
    from desktop_test import ready
    sshd = case_terminal.LoopbackSshd(os.path.join(desktop.env["HOME"], "sshd"))
    driver = x = None
    try:
        desktop.env["CORVANE_INVENTORY"] = case_terminal.write_inventory(desktop.env["HOME"], sshd)
        app, port = desktop.start_app()
        driver = harness.WebDriver(port)
        desktop.procs.append(driver.proc)
        driver.start_session()
        ready(driver)
        with_paste_button(driver)
        time.sleep(0.5)
        ready(driver)
        case_terminal.record_bridge(driver)
        assert driver.script(case_terminal.WITHOUT_WEBGL)
        x = harness.X11(desktop.env["DISPLAY"])
        window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))

        session, _ = case_terminal.connect_from_sidebar(driver, x, window, "lab-sh")
        wait_for("the shell's prompt", lambda: any(line.rstrip().endswith("#") for line in screen_lines(driver, session)))
        # Typed with plain keys further down: a folder name without shifted characters.
        work = f"/tmp/corvane-paste-{os.getpid()}"
        os.makedirs(work)
        ran = os.path.join(work, "ran.txt")

        # Ctrl+Shift+V with two lines: the dialog says 2, the user edits the second
        # line in it and pastes; the remote runs exactly what the dialog held.
        set_clipboard(driver, f"echo alpha >> {ran}\necho beta >> {ran}")
        focus_terminal(driver, x, window)
        x.keys("ctrl", "shift", "v")
        shown = wait_for("the paste dialog", lambda: paste_dialog(driver))
        assert shown == {"lines": "2", "text": f"echo alpha >> {ran}\necho beta >> {ran}"}, shown
        assert bridge_calls(driver, "send_input") == [], "sent before the dialog was answered"
        driver.script("document.querySelector('[data-testid=\"paste-text\"]').focus(); return true;")
        driver.script("const a = document.querySelector('[data-testid=\"paste-text\"]');"
                      "a.setSelectionRange(a.value.length, a.value.length); return true;")
        # Typed with real keys at the end of the text: " x" turns beta into "beta x".
        x.keys(" ")
        x.keys("x")
        x.keys("return")
        wait_for("the edit in the dialog", lambda: paste_dialog(driver)["text"].endswith(" x\n"))
        driver.click(dialog_button(driver, "Paste multi-line content?", "Paste"))
        wait_for("the dialog to close", lambda: paste_dialog(driver) is None)
        wait_for("both lines to run", lambda: read(ran) == "alpha\nbeta x\n")
        # The focus went back to the terminal.
        wait_for("the emulator focused again", lambda: driver.script(
            "return document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea');"))

        # Escape cancels: nothing of the text reaches the remote.
        driver.script("window.__corvaneBridgeLog.length = 0; return true;")
        set_clipboard(driver, f"echo gamma >> {ran}\r\necho delta >> {ran}\r\n")
        x.keys("ctrl", "shift", "v")
        shown = wait_for("the paste dialog", lambda: paste_dialog(driver))
        assert shown["lines"] == "3", shown
        x.keys("escape")
        wait_for("the dialog to close", lambda: paste_dialog(driver) is None)
        time.sleep(0.5)
        assert bridge_calls(driver, "send_input") == [], bridge_calls(driver, "send_input")
        type_keys(x, f"touch {work}/typed")
        x.keys("return")
        wait_for("the command typed after the cancel", lambda: os.path.exists(f"{work}/typed"))
        assert read(ran) == "alpha\nbeta x\n", read(ran)

        # The bar button's clipboard step passes the same guard: lines broken by CR
        # alone count too.
        set_clipboard(driver, f"echo vt1 >> {ran}\recho vt2 >> {ran}\r")
        driver.click(driver.element("the bar button", """
            return [...document.querySelectorAll('.bar-button')].find((b) => b.textContent.trim() === 'Clip');"""))
        shown = wait_for("the paste dialog", lambda: paste_dialog(driver))
        # (a text area shows every line break as LF)
        assert shown == {"lines": "3", "text": f"echo vt1 >> {ran}\necho vt2 >> {ran}\n"}, shown
        driver.click(dialog_button(driver, "Paste multi-line content?", "Paste"))
        wait_for("the button's lines to run", lambda: read(ran) == "alpha\nbeta x\nvt1\nvt2\n")
        wait_for("the emulator focused again", lambda: driver.script(
            "return document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea');"))

        # Escape on the button's dialog stops the button: nothing sent.
        driver.script("window.__corvaneBridgeLog.length = 0; return true;")
        driver.click(driver.element("the bar button", """
            return [...document.querySelectorAll('.bar-button')].find((b) => b.textContent.trim() === 'Clip');"""))
        wait_for("the paste dialog", lambda: paste_dialog(driver))
        x.keys("escape")
        wait_for("the dialog to close", lambda: paste_dialog(driver) is None)
        time.sleep(0.5)
        assert bridge_calls(driver, "send_input") == [], bridge_calls(driver, "send_input")
        assert read(ran) == "alpha\nbeta x\nvt1\nvt2\n", read(ran)

        os.makedirs(out, exist_ok=True)
        x.screenshot(os.path.join(out, "paste-done.png"))
        assert app.poll() is None
    except Exception:
        if driver and x:
            case_terminal.diagnose(driver, x, out, sshd)
        raise
    finally:
        sshd.stop()
        harness.remove(f"/tmp/corvane-paste-{os.getpid()}")
