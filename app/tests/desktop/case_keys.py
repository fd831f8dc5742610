"""A keyboard-only round in the real window, keys sent through the X server:
connect from the palette, type into the remote shell, move into the chat panel
and back with F6, open Settings from the palette and close it, and type again.
No key may be lost on the way."""
import os

import harness
from case_terminal import WITHOUT_WEBGL, LoopbackSshd, dialog_button, screen_lines, type_keys, write_inventory
from harness import wait_for


def _focus_in(driver, selector):
    return driver.script("const a = document.activeElement;"
                         "return !!(a && a !== document.body && a.closest(arguments[0]));", selector)


def case_keyboard_round(desktop, out):
    from desktop_test import attach
    sshd = LoopbackSshd(os.path.join(desktop.env["HOME"], "sshd"))
    driver = x = None
    try:
        desktop.env["CORVANE_INVENTORY"] = write_inventory(desktop.env["HOME"], sshd)
        app, driver = attach(desktop)
        assert driver.script(WITHOUT_WEBGL)
        x = harness.X11(desktop.env["DISPLAY"])
        window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))
        x.focus(window)

        def palette_run(text):
            x.keys("ctrl", "k")
            wait_for("the palette", lambda: _focus_in(driver, ".palette input"))
            type_keys(x, text)
            x.keys("return")
            wait_for("the palette to close", lambda: not driver.script("return !!document.querySelector('.palette');"))

        # Connect from the palette; the host key is trusted in its dialog.
        palette_run("connect lab-sh")
        driver.click(dialog_button(driver, "Verify host key", "Trust"))
        session = wait_for("the terminal view", lambda: driver.script(
            "const v = document.querySelector('.terminal-view'); return v && v.dataset.sessionId;"))
        wait_for("the shell's prompt", lambda: any(line.rstrip().endswith("#") for line in screen_lines(driver, session)))
        x.focus(window)
        terminal = f'[data-session-id="{session}"] .xterm'
        wait_for("the terminal focused", lambda: _focus_in(driver, terminal))
        type_keys(x, "echo one")
        x.keys("return")
        wait_for('"one" on screen', lambda: "one" in screen_lines(driver, session))

        # F6 into the chat panel, Shift+F6 back: the keys go to the shell again.
        x.keys("f6")
        wait_for("the chat panel focused", lambda: _focus_in(driver, '[data-testid="chat-panel"]'))
        x.keys("shift", "f6")
        wait_for("the terminal focused again", lambda: _focus_in(driver, terminal))
        type_keys(x, "echo two")
        x.keys("return")
        wait_for('"two" on screen', lambda: "two" in screen_lines(driver, session))

        # Settings from the palette, closed with Escape: the next keys reach the shell.
        palette_run("open settings")
        wait_for("the settings dialog", lambda: driver.script(
            "return !!document.querySelector('[data-testid=\"settings-dialog\"]');"))
        x.keys("escape")
        wait_for("the settings dialog to close", lambda: not driver.script(
            "return !!document.querySelector('[data-testid=\"settings-dialog\"]');"))
        wait_for("the terminal focused after Settings", lambda: _focus_in(driver, terminal))
        type_keys(x, "echo three")
        x.keys("return")
        wait_for('"three" on screen', lambda: "three" in screen_lines(driver, session))
        typed = " ".join(screen_lines(driver, session))
        for line in ("# echo one", "# echo two", "# echo three"):
            assert line in typed, (line, screen_lines(driver, session))
        assert app.poll() is None
    except Exception:
        if driver is not None and x is not None:
            os.makedirs(out, exist_ok=True)
            x.screenshot(os.path.join(out, "keyboard-round-failure.png"))
            print("focus:", driver.script("const a = document.activeElement; return a ? a.outerHTML.slice(0, 200) : null;"))
        raise
    finally:
        sshd.stop()


def case_tab_keys(desktop, out):
    """Three sessions of one device: Ctrl+Page Down and Ctrl+Tab move between the
    tabs from inside a terminal without a byte reaching the shell, Alt+1 goes to
    the first; closing the middle tab leaves the others' labels as they were."""
    from case_terminal import bridge_calls, open_from_sidebar, record_bridge
    from desktop_test import attach
    sshd = LoopbackSshd(os.path.join(desktop.env["HOME"], "sshd"))
    driver = x = None
    try:
        desktop.env["CORVANE_INVENTORY"] = write_inventory(desktop.env["HOME"], sshd)
        app, driver = attach(desktop)
        assert driver.script(WITHOUT_WEBGL)
        record_bridge(driver)
        x = harness.X11(desktop.env["DISPLAY"])
        window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))
        labels = lambda: driver.script("return [...document.querySelectorAll('[role=tab] .tab-label')].map((e) => e.textContent);")
        active = lambda: driver.script("const t = document.querySelector('[role=tab][aria-selected=true] .tab-label');"
                                       "return t && t.textContent;")
        for n in range(1, 4):
            open_from_sidebar(driver, x, window, "lab-sh")
            if n == 1:
                driver.click(dialog_button(driver, "Verify host key", "Trust"))
            wait_for(f"tab {n}", lambda: len(labels()) == n)
            # A new tab's terminal takes the focus once its emulator is up; a
            # click on the row before then would lose the focus to it.
            wait_for(f"tab {n}'s terminal focused", lambda: _focus_in(driver, ".xterm"))
        assert labels() == ["lab-sh", "lab-sh (2)", "lab-sh (3)"], labels()
        wait_for("the third prompt", lambda: any(
            line.rstrip().endswith("#") for v in driver.script(
                "return [...document.querySelectorAll('.terminal-view')].map((v) => v.dataset.sessionId);")
            for line in screen_lines(driver, v)))
        x.focus(window)
        wait_for("a terminal focused", lambda: _focus_in(driver, ".xterm"))
        sent_before = len(bridge_calls(driver, "send_input"))
        assert active() == "lab-sh (3)", active()
        for combo, expected in ((("ctrl", "page_down"), "lab-sh"), (("ctrl", "tab"), "lab-sh (2)"),
                                (("ctrl", "page_up"), "lab-sh"), (("alt", "3"), "lab-sh (3)"),
                                (("alt", "1"), "lab-sh")):
            x.keys(*combo)
            wait_for(f"{combo} to reach {expected}", lambda: active() == expected)
            wait_for("the terminal focused", lambda: _focus_in(driver, ".xterm"))
        assert len(bridge_calls(driver, "send_input")) == sent_before, bridge_calls(driver, "send_input")[sent_before:]

        # Closing the middle tab renumbers none of the others.
        driver.click(driver.element("the second tab's close button",
                                    "return document.querySelector('button[aria-label=\"Close lab-sh (2)\"]');"))
        confirm = ("const b = [...document.querySelectorAll('[role=dialog] button, [role=alertdialog] button')]"
                   ".find((b) => /^(Disconnect|Close)/.test(b.textContent.trim())); return b || null;")
        wait_for("two tabs or a question", lambda: len(labels()) == 2 or driver.script(confirm))
        if len(labels()) != 2:
            driver.click(driver.element("the close question's button", confirm))
        wait_for("two tabs", lambda: len(labels()) == 2)
        assert labels() == ["lab-sh", "lab-sh (3)"], labels()
    finally:
        sshd.stop()
