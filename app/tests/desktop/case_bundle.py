"""The settings bundle in the real window against the real core. One machine
exports its theme and devices through the toolkit's save dialog; a second one,
with configuration folders of its own and the same auth profiles, imports the
file: its corvane.toml gets the same devices and, once restarted, the exported
theme is in effect. A bundle whose devices text is not JSON is refused whole:
the refusal is shown, corvane.toml keeps every byte and the stored preferences
stay as they were."""

import hashlib
import json
import os
import tomllib

import harness
from harness import wait_for, xdotool

AUTH = """[auth.lab]
username = 'netops'
secret = { backend = "prompt" }
"""

# Devices that carry every kind of bundle field: a port, a group, a colour, tags,
# switches, a NetBox id and a jump host.
OLD_INVENTORY = "# the old laptop\n" + AUTH + """
[[device]]
id = "edge1"
host = "192.0.2.1"
vendor = "junos"
auth = "lab"

[[device]]
id = "core2"
host = "192.0.2.2"
port = 2222
vendor = "cisco_ios"
group = "dc1/row-a"
color = "blue"
tags = ["spine", "core"]
auth = "lab"
jump_via = "edge1"
syntax_highlighting = false
netbox_id = "17"
"""

NEW_INVENTORY = "# the new laptop\n" + AUTH

THEME = "nord"
DIALOG = "const d = document.querySelector('[data-testid=settings-dialog]');"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def shown_dialogs(desktop, title):
    return xdotool(desktop.env, "search", "--onlyvisible", "--name", f"^{title}$", check=False).split()


def choose_path(desktop, find, path, save=False):
    """Types `path` into the toolkit's file dialog that `find` returns the windows
    of, and accepts it. The open dialog takes it in its location bar (Ctrl+L); the
    save dialog's name field takes a whole path and starts focused."""
    def type_path(window):
        xdotool(desktop.env, "windowfocus", "--sync", window, check=False)
        if not save:
            xdotool(desktop.env, "key", "--clearmodifiers", "ctrl+l", check=False)
        # Ctrl+A, so a retry replaces a half-typed path instead of appending to it.
        xdotool(desktop.env, "key", "--clearmodifiers", "ctrl+a", check=False)
        xdotool(desktop.env, "type", "--delay", "5", path, check=False)

    window = wait_for("the file dialog", find)[0]
    type_path(window)
    xdotool(desktop.env, "key", "--window", window, "Return", check=False)
    # A Return taken by the location bar's completion leaves the dialog open, and
    # keys typed while the dialog was still taking the focus can be lost: Return
    # again, sent to that window alone, and every few tries the whole path again.
    for attempt in range(120):
        try:
            wait_for("the file dialog to close", lambda: not find(), deadline=0.5)
            return
        except AssertionError:
            for w in find():
                if attempt % 8 == 7:
                    type_path(w)
                xdotool(desktop.env, "key", "--window", w, "Return", check=False)
    raise AssertionError(f"the file dialog never took {path}")


def open_general(driver):
    driver.click(driver.element("the sidebar's settings button",
                                "return document.querySelector('button[aria-label=\"Settings\"]');"))
    wait_for("General selected", lambda: driver.script(
        DIALOG + "const t = d && d.querySelector('#settings-tab-general');"
        "return !!t && t.getAttribute('aria-selected') === 'true';"))


def bundle_button(driver, label):
    return driver.element(f"the {label} button",
                          "const r = document.querySelector('[data-testid=settings-bundle-row]');"
                          "return r && [...r.querySelectorAll('button')]"
                          ".find((b) => b.textContent.trim() === arguments[0] && !b.disabled);", label)


def toast_with(driver, title, description):
    """Waits for a toast showing both texts; returns the whole toast's text."""
    return wait_for(f"the toast {title!r}", lambda: driver.script(
        "return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.textContent)"
        ".find((t) => t.includes(arguments[0]) && t.includes(arguments[1])) || null;", title, description))


def theme_id(driver):
    return driver.script("return document.documentElement.getAttribute('data-theme-id');")


def stored_preferences(driver):
    return driver.script("return localStorage.getItem('corvane.preferences');")


def fresh_machine(desktop, root):
    """Points the program at a home and configuration folders nobody used yet."""
    env = harness.isolated_env(root)
    for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        desktop.env[key] = env[key]
    config = os.path.join(desktop.env["XDG_CONFIG_HOME"], "Corvane")
    os.makedirs(config)
    return os.path.join(config, "corvane.toml")


def restart(desktop):
    from desktop_test import attach
    desktop.stop()
    desktop.procs.clear()
    return attach(desktop)[1]


def devices_of(path):
    with open(path, "rb") as f:
        return {d["id"]: d for d in tomllib.load(f).get("device", [])}


def case_bundle(desktop, out):
    from desktop_test import attach
    desktop.env.pop("CORVANE_INVENTORY", None)
    tmp = os.path.dirname(desktop.env["HOME"])
    old_inventory = fresh_machine(desktop, os.path.join(tmp, "old"))
    with open(old_inventory, "w") as f:
        f.write(OLD_INVENTORY)
    # A folder of its own, so the dialogs' completion has nothing else to offer.
    shared = os.path.join(tmp, "shared")
    os.makedirs(shared)
    bundle = os.path.join(shared, "bundle.json")

    # The old machine: a theme of its own, then Export… through the save dialog.
    app, driver = attach(desktop)
    default_theme = wait_for("a theme applied", lambda: theme_id(driver))
    assert default_theme != THEME, default_theme
    open_general(driver)
    driver.click(driver.element(f"the {THEME} theme",
                                "const s = document.querySelector('[data-testid=general-theme-select]');"
                                "return s && [...s.options].find((o) => o.value === arguments[0]);", THEME))
    wait_for(f"the {THEME} theme applied", lambda: theme_id(driver) == THEME)
    driver.click(bundle_button(driver, "Export…"))
    choose_path(desktop, lambda: shown_dialogs(desktop, "Export Corvane settings"), bundle, save=True)
    toast_with(driver, "Settings exported", f"2 connections + preferences written to {bundle}")
    with open(bundle) as f:
        written = json.load(f)
    assert json.loads(written["preferences"])["themeId"] == THEME, written["preferences"]
    exported = {d["id"]: d for d in json.loads(written["devices"])}
    assert sorted(exported) == ["core2", "edge1"], exported
    assert exported["core2"]["jump_via"] == "edge1" and exported["core2"]["tags"] == ["spine", "core"], exported
    # Only the bundle's fields travel; nothing that names a secret.
    assert all("secret" not in d and "username" not in d for d in exported.values()), exported
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "bundle.json"), "w") as f:
        json.dump(written, f, indent=2)

    # The new machine: fresh folders, the same auth profile, no devices yet.
    new_inventory = fresh_machine(desktop, os.path.join(tmp, "new"))
    with open(new_inventory, "w") as f:
        f.write(NEW_INVENTORY)
    driver = restart(desktop)
    assert wait_for("a theme applied", lambda: theme_id(driver)) == default_theme
    open_general(driver)
    driver.click(bundle_button(driver, "Import…"))
    choose_path(desktop, lambda: shown_dialogs(desktop, "Import Corvane settings"), bundle)
    toast_with(driver, "Settings imported", "2 connections imported; restart Corvane to apply preferences")
    imported = devices_of(new_inventory)
    old = devices_of(old_inventory)
    assert imported == old, (imported, old)
    with open(new_inventory) as f:
        assert f.read().startswith(NEW_INVENTORY), "the import rewrote what was there"
    wait_for("the imported devices in the tree", lambda: driver.script(
        "return ['edge1', 'core2'].every((id) => document.querySelector(`[data-testid=\"device-row-${id}\"]`));"))
    # The running window keeps its preferences until the next start.
    assert theme_id(driver) == default_theme

    driver = restart(desktop)
    wait_for(f"the imported {THEME} theme after the restart", lambda: theme_id(driver) == THEME)

    # Devices that are not JSON: refused whole, with preferences that would
    # otherwise have been stored.
    broken = os.path.join(shared, "broken.json")
    with open(broken, "w") as f:
        json.dump({"version": 1, "exported_at": "2026-12-15T20:00:00Z",
                   "preferences": json.dumps({"themeId": "dracula"}), "devices": "[{\"id\": \"x\","}, f)
    before, prefs = digest(new_inventory), stored_preferences(driver)
    open_general(driver)
    driver.click(bundle_button(driver, "Import…"))
    choose_path(desktop, lambda: shown_dialogs(desktop, "Import Corvane settings"), broken)
    toast_with(driver, "Import failed", "the bundle's connections are not readable JSON")
    assert digest(new_inventory) == before, "a refused bundle changed corvane.toml"
    assert stored_preferences(driver) == prefs, "a refused bundle stored its preferences"
    # The row is ready for another try.
    bundle_button(driver, "Import…")
