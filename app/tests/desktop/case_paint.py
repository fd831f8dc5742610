"""A terminal in the real window stays live. Output reaches the screen when it
arrives, under the emulator's default renderer (no GPU), with the cursor blink
switched off by the remote (as vim and top leave it) and the keyboard in another
field: nothing else on the page moves then, so nothing but the output itself can
make the terminal draw. Opening and closing the import view leaves the terminal
as it was, text and session."""

import base64
import os
import time

from case_terminal import connect_from_sidebar, diagnose, screen_lines, start
from harness import wait_for

# Far above what it takes (well under a second for a line, here); it used to
# stay off the screen until something else made the window draw.
PAINT_DEADLINE = 10
# Parsing a flood takes its own time on a loaded machine.
FLOOD_DEADLINE = 60
# Seconds of silence before each piece of output.
QUIET = 3
LINE, PARTIAL, AFTER_FLOOD = (250, 0, 200), (0, 250, 120), (250, 130, 0)
SEARCH_JS = "document.querySelector('input[placeholder=\"Search devices...\"]')"
SEARCH = f"return {SEARCH_JS};"


def send(driver, session, text):
    data = base64.b64encode(text.encode()).decode().rstrip("=")
    assert driver.bridge({"kind": "invoke", "cmd": "send_input",
                          "args": {"sessionId": session, "dataB64": data}}) == {"ok": None}


def painted(driver, session, text):
    """Seconds until `text` is in the session's rows (the page, not yet the screen)."""
    began = time.monotonic()
    wait_for(f'"{text}" in the rows', lambda: any(text in line for line in screen_lines(driver, session)),
             deadline=PAINT_DEADLINE, step=0.02)
    return time.monotonic() - began


def on_screen(x, out, colour, deadline=PAINT_DEADLINE):
    """Seconds until a block of `colour` shows in a grab of the X screen: what
    the user sees, not the page's rows."""
    began = time.monotonic()
    grab = os.path.join(out, "paint-grab.png")
    wait_for(f"rgb{colour} on the screen", lambda: colour in x.screenshot(grab), deadline=deadline, step=0.05)
    return time.monotonic() - began


def block(colour, line_end=True):
    """A shell command that prints a wide block of the colour (24-bit SGR)."""
    r, g, b = colour
    end = "\\n" if line_end else ""
    return f"printf '\\033[48;2;{r};{g};{b}m%60s\\033[0m{end}' ''"


def case_paint(desktop, out):
    sshd, app, driver, x, window = start(desktop)
    try:
        session, _ = connect_from_sidebar(driver, x, window, "lab-sh")
        wait_for("the shell's prompt", lambda: any(line.rstrip().endswith("#") for line in screen_lines(driver, session)))
        # The remote turns the cursor blink off, as vim and top leave it.
        send(driver, session, "printf '\\033[?12l'; echo blink-$((40+2))\r")
        painted(driver, session, "blink-42")
        os.makedirs(out, exist_ok=True)
        # Output that comes later by itself, when nothing touches the page: a
        # whole line, then a pause, then a block that ends without a line feed
        # (like a prompt); each in a colour nothing else on the screen has.
        send(driver, session, f"sleep {QUIET}; {block(LINE)}; sleep {QUIET}; {block(PARTIAL, line_end=False)}\r")
        # Meanwhile the keyboard goes to a field outside the terminal.
        driver.click(driver.element("the device search field", SEARCH))
        wait_for("the search field focused", lambda: driver.script(f"return document.activeElement === {SEARCH_JS};"))
        assert not driver.script("return !!document.querySelector('.xterm.focus');")
        # From here on only the X screen is looked at.
        times = {"line": on_screen(x, out, LINE), "partial": on_screen(x, out, PARTIAL)}
        print(f"seconds waited (each piece comes after a {QUIET} s pause):", {k: round(v, 2) for k, v in times.items()})
        # A flood: its end is in the rows and on the screen once it has stopped.
        send(driver, session, f"seq 1 50000; {block(AFTER_FLOOD)}\r")
        on_screen(x, out, AFTER_FLOOD, deadline=FLOOD_DEADLINE)
        assert "50000" in " ".join(screen_lines(driver, session))
        assert driver.script(f"return document.activeElement === {SEARCH_JS};")

        # The import view over the tabs: the same emulator, its text kept.
        driver.script("window.__keptEmulator = document.querySelector(`[data-session-id='${arguments[0]}'] .xterm`);"
                      "return true;", session)
        driver.click(driver.element("the sidebar's import button",
                                    "return document.querySelector('button[aria-label=\"Import connections\"]');"))
        wait_for("the import view", lambda: driver.script("return !!document.querySelector('.import-view');"))
        send(driver, session, "echo while-$((20+22))\r")
        driver.click(driver.element("the Cancel import button",
                                    "return document.querySelector('button[aria-label=\"Cancel import\"]');"))
        wait_for("the import view closed", lambda: driver.script("return !document.querySelector('.import-view');"))
        assert driver.script("return document.querySelector(`[data-session-id='${arguments[0]}'] .xterm`)"
                             " === window.__keptEmulator;", session), "the terminal was made anew"
        painted(driver, session, "while-42")
        text = " ".join(screen_lines(driver, session))
        assert "50000" in text, text
        on_screen(x, out, AFTER_FLOOD)
        send(driver, session, "echo after-$((20+22))\r")
        painted(driver, session, "after-42")
    except Exception:
        diagnose(driver, x, out, sshd)
        raise
    finally:
        sshd.stop()
