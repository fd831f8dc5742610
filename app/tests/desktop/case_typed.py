"""Typed, then clicked at once, in the real window: the capture filter typed
with real keys and Start capture clicked with the real pointer within a few
milliseconds of the last key, on a machine as loaded as it is. The capture
starts with every character typed."""

import time

import harness
from case_files import Pointer
from case_pcap import _sidebar_button
from case_terminal import bridge_calls, record_bridge, type_keys
from harness import wait_for, xdotool

FIELD = ("return document.querySelector("
         "'[data-testid=captures-sidebar] input[placeholder=\"tcp port 443 and host 10.0.0.1\"]');")
START = ("return [...document.querySelectorAll('[data-testid=captures-sidebar] button')]"
         ".find((b) => b.textContent.trim() === 'Start capture');")


def case_typed(desktop, out):
    from desktop_test import attach
    app, driver = attach(desktop)
    record_bridge(driver)
    x = harness.X11(desktop.env["DISPLAY"])
    window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))
    driver.click(driver.element("the captures view", "return document.querySelector('[data-testid=view-pcaps]');"))
    driver.click(driver.element("the lo interface",
                                "const s = document.querySelector('[data-testid=captures-sidebar] select');"
                                "return s && [...s.options].find((o) => o.value === 'lo');"))
    pointer = Pointer(desktop, driver)
    opened = 0
    for port in ("2201", "2202", "2203"):
        wanted = f"tcp port {port}"
        driver.script("const i = (() => {" + FIELD + "})(); i.focus(); i.select(); return true;")
        x.focus(window)
        wait_for("the filter field focused", lambda: driver.script(
            "return document.activeElement === (() => {" + FIELD + "})();"))
        sx, sy = pointer.centre(START)
        before = len(bridge_calls(driver, "pcap_capture_start"))
        # Every key and the click go to the X server at once: nothing waits for the page.
        type_keys(x, wanted)
        xdotool(desktop.env, "mousemove", "--sync", str(sx), str(sy), "click", "1")
        calls = wait_for("the capture started", lambda: (
            lambda c: c if len(c) > before else None)(bridge_calls(driver, "pcap_capture_start")))
        sent = calls[-1]["request"]["bpf"]
        assert sent == wanted, (sent, wanted, driver.script("return (() => {" + FIELD + "})().value;"))
        driver.click(_sidebar_button(driver, "Stop capture"))
        _sidebar_button(driver, "Start capture")
        # The recording opens in a tab of its own, which takes the focus: the next
        # round begins once it has.
        opened += 1
        wait_for("the recording's tab", lambda: driver.script(
            "return document.querySelectorAll('[data-testid=pcap-pane]').length;") >= opened)
        time.sleep(1)
