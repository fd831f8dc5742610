"""NetBox sync in the real window against the real core and a fake NetBox over
TLS (its certificate pinned in the session): fetch the active devices, accept
the host and group drift of a linked device but not its vendor, unlink a
device NetBox no longer lists, and apply. corvane.toml changes exactly so;
every other line stays byte for byte."""

import difflib
import os
import sys
import tomllib

import harness
from harness import wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))
import fake_netbox  # noqa: E402

TOKEN = "nb-desktop-token"


def inventory_text(base, sha256):
    return f"""# lab inventory, kept by hand
[auth.lab]     # shared login
username  = 'netops'
secret = {{ backend = "prompt" }}

[[api_session]]
id = "nb"
name = "NetBox"
vendor = "netbox"
kind = "generic"
base_url = "{base}"
auth = {{ scheme = "api_key", header = "Authorization", value_prefix = "Token " }}
secret = {{ backend = "env", var = "NB_TOKEN" }}
pinned_cert_sha256 = "{sha256}"

[[device]]
id     = "edge1"   # primary
host   = "192.0.2.1"
vendor = "junos"
auth   = "lab"
netbox_id = "1"

[[device]]
id = "old1"
host = "192.0.2.9"
vendor = "junos"
auth = "lab"
netbox_id = "500"

# end of devices
"""


def by_testid(driver, testid):
    return driver.element(testid, "return document.querySelector(`[data-testid=\"${arguments[0]}\"]`);", testid)


def text_of(driver, testid):
    return driver.script("const e = document.querySelector(`[data-testid=\"${arguments[0]}\"]`);"
                         "return e ? e.textContent : null;", testid)


def case_netbox(desktop, out):
    from desktop_test import attach
    home = desktop.env["HOME"]
    netbox = fake_netbox.FakeNetBox(home, TOKEN, fake_netbox.numbered(2))
    try:
        inventory = os.path.join(home, "corvane.toml")
        before = inventory_text(netbox.base(), netbox.sha256)
        with open(inventory, "w") as f:
            f.write(before)
        desktop.env["CORVANE_INVENTORY"] = inventory
        desktop.env["NB_TOKEN"] = TOKEN
        app, driver = attach(desktop)

        driver.click(driver.element("the sidebar's import button",
                                    "return document.querySelector('button[aria-label=\"Import connections\"]');"))
        driver.click(by_testid(driver, "import-source-netbox"))
        driver.click(driver.element("the NetBox session", "const s = document.getElementById('netbox-session-select');"
                                    "return s && [...s.options].find((o) => o.value === 'nb');"))
        wait_for("the session chosen", lambda: driver.script(
            "return document.getElementById('netbox-session-select').value;") == "nb")
        driver.click(by_testid(driver, "netbox-fetch"))
        summary = wait_for("the preview", lambda: text_of(driver, "netbox-summary"))
        assert summary.startswith("Fetched 2 from NetBox: 1 new, 1 changed, 1 stale, 0 unchanged"), summary
        assert netbox.requests == [
            "/api/dcim/devices/?limit=250&offset=0&fields=id,name,status,primary_ip4,primary_ip6,platform,site,role,tags"
            "&status=active"], netbox.requests

        driver.click(by_testid(driver, "netbox-tab-changed"))
        driver.click(by_testid(driver, "netbox-change-edge1-vendor"))
        wait_for("the vendor change declined", lambda: driver.script(
            "return !document.querySelector('[data-testid=\"netbox-change-edge1-vendor\"]').checked;"))
        driver.click(by_testid(driver, "netbox-tab-stale"))
        driver.click(by_testid(driver, "netbox-stale-old1-unlink"))
        wait_for("two changes to apply", lambda: text_of(driver, "netbox-commit") == "Apply 2 changes")
        os.makedirs(out, exist_ok=True)
        harness.X11(desktop.env["DISPLAY"]).screenshot(os.path.join(out, "netbox-review.png"))
        driver.click(by_testid(driver, "netbox-commit"))
        wait_for("the view to close after the apply", lambda: text_of(driver, "import-step") is None)

        def written():
            with open(inventory) as f:
                text = f.read()
            return text if text != before else None

        after = wait_for("corvane.toml to change", written)
        with open(os.path.join(out, "netbox-corvane.toml"), "w") as f:
            f.write(after)
        devices = {d["id"]: d for d in tomllib.loads(after)["device"]}
        assert sorted(devices) == ["edge1", "old1"], devices
        edge = devices["edge1"]
        assert (edge["host"], edge["vendor"], edge.get("group"), edge["netbox_id"]) == (
            "10.0.0.1", "junos", "DC1", "1"), edge
        assert "netbox_id" not in devices["old1"], devices["old1"]
        assert devices["old1"]["host"] == "192.0.2.9"
        kept = [line for line in difflib.ndiff(before.splitlines(), after.splitlines()) if line.startswith("  ")]
        for line in ("# lab inventory, kept by hand", "[auth.lab]     # shared login", "# end of devices",
                     f'pinned_cert_sha256 = "{netbox.sha256}"'):
            assert "  " + line in kept, line
        assert all(r.startswith("/api/dcim/devices/") for r in netbox.requests), netbox.requests
    finally:
        netbox.stop()
