"""The page's memory comes back after a terminal's work and after its tab
closes: the window's web process collects its old garbage when the page goes
quiet, without waiting for the page to allocate again. Read from the engine's
own log of its collections (JSC_logGC), in the real window over a loopback sshd."""

import re
import threading
import time

import case_terminal
from harness import wait_for

LINES = 200000


class FullCollections:
    """The engine's full collections as (monotonic time, heap KiB after), read
    from the program's output as it writes it (which also keeps the pipe open)."""

    START = re.compile(r"\[GC<(0x[0-9a-f]+)>: START \w+ \d+kb => (\w+)Collection")
    END = re.compile(r"\[GC<(0x[0-9a-f]+)>: .* => (\d+)kb, p=")

    def __init__(self, stream):
        self.kind = {}
        self.done = []
        self.lock = threading.Lock()
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for line in iter(stream.readline, ""):
            with self.lock:
                if m := self.START.search(line):
                    self.kind[m[1]] = m[2]
                elif (m := self.END.search(line)) and self.kind.get(m[1]) == "Full":
                    self.done.append((time.monotonic(), m[1], int(m[2])))

    def after(self, moment):
        """The page's heap in KiB after its first full collection since
        `moment`, or None. The page's heap is the largest of the process's."""
        with self.lock:
            if not self.done:
                return None
            page = max(self.done, key=lambda d: d[2])[1]
            return next((kb for t, heap, kb in self.done if heap == page and t > moment), None)


def case_memory(desktop, out):
    desktop.env["JSC_logGC"] = "1"
    sshd, app, driver, x, window = case_terminal.start(desktop)
    collections = FullCollections(app.stdout)
    try:
        session, _ = case_terminal.connect_from_sidebar(driver, x, window, "lab-sh")
        wait_for("the shell's prompt",
                 lambda: any(line.rstrip().endswith("#") for line in case_terminal.screen_lines(driver, session)))
        x.focus(window)
        wait_for("the emulator focused", lambda: driver.script(
            "return document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea');"))

        # Enough output to fill the scrollback many times over: the lines that
        # fall off its top are old garbage by the time the output ends.
        case_terminal.type_keys(x, f"seq {LINES}")
        x.keys("return")
        wait_for("the last line on screen", lambda: str(LINES) in case_terminal.screen_lines(driver, session),
                 deadline=180)
        quiet = time.monotonic()
        # The web process looks every 30 s and collects when quiet after work,
        # or two minutes after its last collection.
        with_tab = wait_for("a full collection once the page is quiet", lambda: collections.after(quiet),
                            deadline=210)

        driver.click(driver.element("the tab's close button", "return document.querySelector("
                                    f"'[data-testid=\"tab-{session}\"] .tab-close');"))
        driver.click(case_terminal.dialog_button(driver, "Close session?", "Close"))
        wait_for("the terminal gone", lambda: not driver.script("return !!document.querySelector('.terminal-view');"))
        closed = time.monotonic()
        without = wait_for("a full collection after the tab closed", lambda: collections.after(closed), deadline=210)
        # The full scrollback (32,768 lines) is tens of megabytes of the heap;
        # a closed tab gives it back.
        print(f"heap after full collections: {with_tab} KiB with the tab, {without} KiB after closing it")
        assert with_tab - without >= 8 * 1024, (with_tab, without)
        assert app.poll() is None
    except Exception:
        case_terminal.diagnose(driver, x, out, sshd)
        raise
    finally:
        sshd.stop()
