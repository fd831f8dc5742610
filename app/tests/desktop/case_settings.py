"""The settings dialog in the real window against the real core: with
CORVANE_STRICT_TLS set the Strict TLS switch is disabled and names the variable;
without it, switching rewrites config.toml and says a restart applies it. The
sidebar's settings button lands on General, the native menu's "About Corvane" on
About, and Tab (sent through the X server) never leaves the dialog."""
import os

import harness
from harness import wait_for, xdotool

DIALOG = "const d = document.querySelector('[data-testid=settings-dialog]');"


def _open_settings(driver):
    driver.click(driver.element("the sidebar's settings button", "return document.querySelector("
                                "'.sidebar-footer button[aria-label=\"Settings\"], button[aria-label=\"Settings\"]');"))
    wait_for("General selected", lambda: driver.script(
        DIALOG + "const t = d && d.querySelector('#settings-tab-general');"
        "return !!t && t.getAttribute('aria-selected') === 'true';"))


def _network_switch(driver):
    driver.click(driver.element("the Network tab", DIALOG + "return d && d.querySelector('#settings-tab-network');"))
    return driver.element("the Strict TLS switch",
                          "return document.querySelector('[data-testid=network-strict-tls-toggle]');")


def _switch_state(driver):
    return driver.script("const s = document.querySelector('[data-testid=network-strict-tls-toggle]');"
                         "return s && {checked: s.getAttribute('aria-checked'), disabled: s.disabled};")


def _tab_stays_inside(desktop, driver):
    x = harness.X11(desktop.env["DISPLAY"])
    x.focus(wait_for("the Corvane window", lambda: x.find_window("Corvane")))
    stops = driver.script(DIALOG + "return [...d.querySelectorAll('button, input, select, a[href], [tabindex]')]"
                          ".filter((e) => e.tabIndex >= 0 && !e.disabled).length;")
    inside = DIALOG + "return !!d && d.contains(document.activeElement) && document.activeElement !== d;"
    for i in range(stops + 3):
        x.keys("tab")
        wait_for(f"the focus inside the dialog after Tab {i + 1}", lambda: driver.script(inside))
    for i in range(3):
        x.keys("shift", "tab")
        wait_for(f"the focus inside the dialog after Shift+Tab {i + 1}", lambda: driver.script(inside))
    x.keys("escape")
    wait_for("the dialog closed", lambda: not driver.script(DIALOG + "return !!d;"))


def case_settings(desktop, out):
    from desktop_test import attach
    config = os.path.join(desktop.env["XDG_CONFIG_HOME"], "Corvane", "config.toml")

    # Fixed by the environment: disabled, and the variable is named.
    desktop.env["CORVANE_STRICT_TLS"] = "1"
    app, driver = attach(desktop)
    _open_settings(driver)
    _network_switch(driver)
    wait_for("the switch on and disabled", lambda: _switch_state(driver) == {"checked": "true", "disabled": True})
    assert driver.script("return document.querySelector('[data-testid=network-tab]').textContent.includes("
                         "'Set by the CORVANE_STRICT_TLS environment variable — unset it to manage Strict TLS here.');")
    assert not os.path.exists(config)
    _tab_stays_inside(desktop, driver)
    desktop.stop()
    desktop.procs.clear()

    # Without it the switch writes config.toml, read back from disk.
    del desktop.env["CORVANE_STRICT_TLS"]
    app, driver = attach(desktop)
    _open_settings(driver)
    switch = _network_switch(driver)
    wait_for("the switch off and enabled", lambda: _switch_state(driver) == {"checked": "false", "disabled": False})
    driver.click(switch)

    def written():
        if not os.path.exists(config):
            return None
        with open(config) as f:
            text = f.read()
        return text if "strict_tls = true" in text else None

    text = wait_for("config.toml with strict TLS on", written)
    assert "[network]" in text, text
    wait_for("the restart toast", lambda: driver.script(
        "return document.body.textContent.includes('Strict TLS enabled')"
        " && document.body.textContent.includes('Restart Corvane to apply the change.');"))
    wait_for("the switch on", lambda: _switch_state(driver) == {"checked": "true", "disabled": False})

    # The native menu's "About Corvane", reached by keyboard as a user would.
    x = harness.X11(desktop.env["DISPLAY"])
    window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))
    x.focus(window)
    x.keys("escape")
    wait_for("the dialog closed", lambda: not driver.script(DIALOG + "return !!d;"))
    # The menu bar's first title, "Corvane", sits at the window's top-left corner.
    xdotool(desktop.env, "mousemove", "--window", str(window), "24", "10", "click", "1")
    x.keys("down")
    x.keys("return")
    wait_for("About selected", lambda: driver.script(
        DIALOG + "const t = d && d.querySelector('#settings-tab-about');"
        "return !!t && t.getAttribute('aria-selected') === 'true';"))
    assert driver.script("return document.querySelector('[data-testid=about-tab]').textContent.includes("
                         "'Desktop SSH client for network engineers, with a read-only AI agent.');")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "settings-config.toml"), "w") as f:
        f.write(text)
