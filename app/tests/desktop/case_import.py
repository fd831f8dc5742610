"""The import wizard in the real window against the real core: a CSV picked in
the toolkit's own file chooser (typed into its location bar with xdotool), its
login mapped to an existing auth profile, and "Import 3" adding the three
devices to corvane.toml, every line already there left byte for byte. Closing
the chooser, or the wizard at the credentials or the review step, writes
nothing."""

import difflib
import hashlib
import os
import tomllib

import harness
from harness import wait_for, xdotool

CSV = ("name,host,port,username,vendor,group\n"
       "core1,192.0.2.11,22,admin,junos,imported\n"
       "core2,192.0.2.12,2222,admin,junos,imported\n"
       "core3,192.0.2.13,,admin,junos,imported\n")
CHOOSER = "Choose your CSV file"
IDENTITY = "user:admin|"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def step(driver):
    return driver.script("const s = document.querySelector('[data-testid=import-step]');"
                         "return s ? s.textContent : null;")


def button(driver, what, label):
    return driver.element(what, "return [...document.querySelectorAll('.import-view button')]"
                                ".find((b) => b.textContent.trim() === arguments[0] && !b.disabled);", label)


def open_wizard(driver):
    driver.click(driver.element("the sidebar's import button",
                                "return document.querySelector('button[aria-label=\"Import connections\"]');"))
    assert wait_for("the source step", lambda: step(driver)) == "1 · Source"


def choosers(desktop):
    """The shown windows titled as the CSV chooser."""
    return xdotool(desktop.env, "search", "--onlyvisible", "--name", f"^{CHOOSER}$", check=False).split()


def open_chooser(desktop, driver):
    """Clicks the CSV source; gives the keyboard to the toolkit's chooser it opens."""
    driver.click(driver.element("the CSV source", "return document.querySelector('[data-testid=import-source-csv]');"))
    window = wait_for("the file chooser", lambda: choosers(desktop))[0]
    xdotool(desktop.env, "windowfocus", "--sync", window)


def type_location(desktop, window, path):
    """Types the path into the chooser's location bar, replacing what is there."""
    xdotool(desktop.env, "windowfocus", "--sync", window, check=False)
    # Ctrl+L opens the location bar (or selects it); Ctrl+A so a retry replaces
    # a half-typed path instead of appending to it.
    xdotool(desktop.env, "key", "--clearmodifiers", "ctrl+l", check=False)
    xdotool(desktop.env, "key", "--clearmodifiers", "ctrl+a", check=False)
    xdotool(desktop.env, "type", "--delay", "5", path, check=False)


def pick(desktop, driver, path):
    open_chooser(desktop, driver)
    type_location(desktop, choosers(desktop)[0], path)
    xdotool(desktop.env, "key", "Return")
    # A Return that comes while the bar still completes the path is taken by the
    # completion and the chooser stays open: it gets another, sent to that window
    # alone, so that none can reach the main window once the chooser has closed.
    # Keys typed while the chooser was still taking the focus can be lost, so
    # every few tries the whole path is typed again.
    for attempt in range(120):
        try:
            wait_for("the chooser to close", lambda: not choosers(desktop), deadline=0.5)
            break
        except AssertionError:
            for window in choosers(desktop):
                if attempt % 8 == 7:
                    type_location(desktop, window, path)
                xdotool(desktop.env, "key", "--window", window, "Return", check=False)
    else:
        raise AssertionError("the chooser never took the path typed into it")
    assert wait_for("the credentials step", lambda: step(driver) == "2 · Credentials")


def map_profile(driver, profile):
    option = driver.element(f"the {profile} profile for {IDENTITY}",
                            "const s = document.querySelector(`[data-testid=\"cred-select-${arguments[0]}\"]`);"
                            "return s && [...s.options].find((o) => o.value === arguments[1]);", IDENTITY, profile)
    driver.click(option)
    wait_for("the profile chosen", lambda: driver.script(
        "return document.querySelector(`[data-testid=\"cred-select-${arguments[0]}\"]`).value;", IDENTITY) == profile)
    driver.click(button(driver, "Continue to review", "Continue to review"))
    assert wait_for("the review step", lambda: step(driver) == "3 · Review & import")


def cancel(driver):
    driver.click(driver.element("the Cancel import button",
                                "return document.querySelector('button[aria-label=\"Cancel import\"]');"))
    wait_for("the wizard to close", lambda: step(driver) is None)


def open_shell_with_text(driver, x, window):
    """A local shell in a tab, its screen showing seq 1 30; returns the session id."""
    driver.click(driver.element("the Terminal panel", "return [...document.querySelectorAll('[role=tab]')]"
                                ".find((t) => t.textContent.trim() === 'Terminal');"))
    driver.click(driver.element("the sh entry", "return document.querySelector('[data-testid=\"shell-sh\"]');"))
    session = wait_for("the local shell's view", lambda: driver.script(
        "const v = document.querySelector('.terminal-view'); return v && v.dataset.sessionId;"))
    keys = driver.element("the terminal's input", "return document.querySelector("
                          f"'[data-session-id=\"{session}\"] .xterm-helper-textarea');")
    wait_for("the shell's prompt", lambda: driver.script("return window.__corvaneTerminalStats.bytes > 0;"))
    x.focus(window)
    driver.type(keys, "seq 1 30\ue007")
    wait_for("seq's lines on the screen", lambda: screen_text(driver, session).count("\n30\n") == 1)
    # The emulator's element itself must outlive the wizard, not be made again.
    driver.script(f"window.__importKeptXterm = document.querySelector('[data-session-id=\"{session}\"] .xterm');"
                  "return true;")
    driver.click(driver.element("the SSH panel", "return [...document.querySelectorAll('[role=tab]')]"
                                ".find((t) => t.textContent.trim() === 'SSH');"))
    return session


def screen_text(driver, session):
    """The emulator's rows, one line each (its DOM renderer: the window here has no WebGL)."""
    return driver.script("const v = document.querySelector(`[data-session-id=\"${arguments[0]}\"] .xterm-rows`);"
                         "return v ? [...v.children].map((r) => r.textContent.trimEnd()).join('\\n') : '';", session)


def case_import(desktop, out):
    from desktop_test import INVENTORY, attach
    home = desktop.env["HOME"]
    # A plain POSIX shell: root's interactive bash start-up is slow here.
    desktop.env["SHELL"] = "/bin/sh"
    inventory = os.path.join(home, "corvane.toml")
    with open(inventory, "w") as f:
        f.write(INVENTORY)
    desktop.env["CORVANE_INVENTORY"] = inventory
    # A folder of its own, so the location bar's completion has nothing else to offer.
    folder = os.path.join(home, "import")
    os.makedirs(folder)
    csv_path = os.path.join(folder, "hosts.csv")
    with open(csv_path, "w") as f:
        f.write(CSV)
    before = digest(inventory)
    app, driver = attach(desktop)
    x = harness.X11(desktop.env["DISPLAY"])
    # A terminal open under the wizard keeps its text through every step below.
    shell = open_shell_with_text(driver, x, wait_for("the Corvane window", lambda: x.find_window("Corvane")))

    # The chooser closed without a file: still the source step, nothing read.
    open_wizard(driver)
    open_chooser(desktop, driver)
    xdotool(desktop.env, "key", "Escape")
    wait_for("the chooser to close", lambda: not choosers(desktop))
    assert step(driver) == "1 · Source"
    assert not driver.script("return !!document.querySelector('.import-parse-error');")
    cancel(driver)
    assert digest(inventory) == before, "closing the chooser changed corvane.toml"

    # Closed at the credentials step, then at the review step.
    open_wizard(driver)
    pick(desktop, driver, csv_path)
    cancel(driver)
    assert digest(inventory) == before, "closing at the credentials step changed corvane.toml"
    open_wizard(driver)
    pick(desktop, driver, csv_path)
    map_profile(driver, "lab")
    cancel(driver)
    assert digest(inventory) == before, "closing at the review step changed corvane.toml"

    # The whole way: three devices on the lab profile.
    open_wizard(driver)
    pick(desktop, driver, csv_path)
    map_profile(driver, "lab")
    os.makedirs(out, exist_ok=True)
    harness.X11(desktop.env["DISPLAY"]).screenshot(os.path.join(out, "import-review.png"))
    driver.click(button(driver, "the Import 3 button", "Import 3"))
    wait_for("the wizard to close after the import", lambda: step(driver) is None)

    def written():
        with open(inventory) as f:
            text = f.read()
        return text if text != INVENTORY else None

    after = wait_for("corvane.toml to change", written)
    with open(os.path.join(out, "import-corvane.toml"), "w") as f:
        f.write(after)
    diff = [line for line in difflib.ndiff(INVENTORY.splitlines(), after.splitlines()) if line[:1] in "+-"]
    assert all(line.startswith("+ ") for line in diff), diff
    devices = {d["id"]: d for d in tomllib.loads(after)["device"]}
    assert sorted(devices) == ["core1", "core2", "core3", "edge1"], devices
    for id_, host, port in (("core1", "192.0.2.11", 22), ("core2", "192.0.2.12", 2222), ("core3", "192.0.2.13", 22)):
        d = devices[id_]
        assert (d["host"], d.get("port", 22), d["vendor"], d.get("group"), d["auth"]) == (
            host, port, "junos", "imported", "lab"), d
    wait_for("the imported devices in the tree", lambda: driver.script(
        "return ['core1', 'core2', 'core3']"
        ".every((id) => document.querySelector(`[data-testid=\"device-row-${id}\"]`));"))

    # The wizard closed itself after the import: the terminal under it is the
    # same emulator, every line of seq still on its screen.
    driver.click(driver.element("the Terminal panel", "return [...document.querySelectorAll('[role=tab]')]"
                                ".find((t) => t.textContent.trim() === 'Terminal');"))
    assert driver.script(f"return document.querySelector('[data-session-id=\"{shell}\"] .xterm')"
                         " === window.__importKeptXterm;"), "the terminal was made again"
    lines = screen_text(driver, shell).split("\n")
    assert all(str(n) in lines for n in range(1, 31)), lines
