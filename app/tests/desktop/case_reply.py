"""The device list as the page receives it: a large inventory's rows reach the
page's promise intact (non-ASCII text and control characters included) and
equal, row for row, what the headless driver answers for the same file.

The inventory generator and the in-page timing are shared with
bench/device_list_reply.py, which measures the same call in a release build."""

import json
import os
import subprocess
import time

import harness
from harness import wait_for

# Text a JSON writer must carry exactly: non-ASCII in one, two, three and four
# bytes, the line separators JavaScript once refused, and control characters
# that only exist escaped.
ODD_EVERY = 97
ODD_TAGS = ["Zürich", "東京-core", "rack 🚀", "sep\u2028\u2029", "tab\tquote\"back\\slash", "ctl\u0001\u001f"]


def toml_string(s):
    out = '"'
    for c in s:
        if c in '"\\':
            out += "\\" + c
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out += f"\\u{ord(c):04X}"
        else:
            out += c
    return out + '"'


def inventory_text(devices):
    """`devices` devices over 20 profiles, a quarter behind a jump host, with tags,
    groups and the odd optional key, as the inventory benchmark writes them; every
    ODD_EVERY-th device also carries the odd tags above and a non-ASCII group."""
    out = ['groups = ["dc1", "dc1/core", "dc2"]\n\n']
    for p in range(20):
        out.append(f'[auth.profile{p}]\nusername = "netops"\nsecret = {{ backend = "keyring", key = "profile{p}" }}\n\n')
    vendors = ["junos", "cisco_ios_xe", "arista_eos"]
    for i in range(devices):
        out.append(f'[[device]]\nid = "dev-{i:05}"\nhost = "10.{i // 65536}.{(i // 256) % 256}.{i % 256}"\n'
                   f'vendor = "{vendors[i % 3]}"\n')
        tags = ["prod", f"row-{i % 12}"]
        group = f"dc{i % 2 + 1}/rack{i % 40}"
        if i % ODD_EVERY == 5:
            tags += ODD_TAGS
            group = f"Zürich/機架{i % 7}"
        out.append(f"group = {toml_string(group)}\ntags = [{', '.join(toml_string(t) for t in tags)}]\n"
                   f'auth = "profile{i % 20}"\n')
        if i % 4 == 1:
            out.append(f'jump_via = "dev-{i - 1:05}"\n')
        if i % 10 == 0:
            out.append("port = 2222\nsyntax_highlighting = true\n")
        out.append("\n")
    return "".join(out)


# Calls list_devices the way the page's bridge does: the time from posting the
# message to the promise resolving with the reply text, and the page's
# JSON.parse of it. The reply stays in the page for the checks below.
TIME_LIST_DEVICES = """
const done = arguments[arguments.length - 1];
const message = JSON.stringify({ kind: 'invoke', cmd: 'list_devices', args: {} });
(async () => {
  const t0 = performance.now();
  const text = await window.webkit.messageHandlers.corvane.postMessage(message);
  const t1 = performance.now();
  window.__corvaneListReply = typeof text === 'string' ? JSON.parse(text) : text;
  done([t1 - t0, performance.now() - t1]);
})().catch((e) => done({ error: String(e) }));
"""

# What the checks need of the last reply without carrying every row through the
# driver: its error if any, the ids, the rows with odd text, and a digest of
# the rows with every object's keys in sorted order (equal digests: deep-equal).
LAST_REPLY = """
const [every] = arguments;
const reply = window.__corvaneListReply;
if (!('ok' in reply)) return { err: reply.err };
const rows = reply.ok;
const keys = [...new Set(rows.flatMap((r) => Object.keys(r)))].sort();
const text = JSON.stringify(rows, keys);
let a = 0x811c9dc5, b = 0x01000193 ^ text.length;
for (let i = 0; i < text.length; i++) {
  const c = text.charCodeAt(i);
  a = Math.imul(a ^ c, 0x01000193) >>> 0;
  b = Math.imul(b ^ c, 0x5bd1e995) >>> 0;
}
return { ids: rows.map((r) => r.id), sample: rows.filter((_, i) => i % every === 5),
         digest: `${text.length}-${a.toString(16)}-${b.toString(16)}` };
"""


def set_script_timeout(driver, seconds):
    driver._call("POST", f"/session/{driver.session}/timeouts", {"script": int(seconds * 1000)})


def wait_until_idle(driver, deadline=300.0):
    """Until the page answers a trivial script at once three times running: the
    interface has rendered what it fetched at start (every device of a large
    inventory, say) and its thread is free for the calls to be timed."""
    quick = 0

    def probe():
        nonlocal quick
        t = time.monotonic()
        driver.script("return 1;")
        quick = quick + 1 if time.monotonic() - t < 0.05 else 0
        return quick >= 3

    wait_for("an idle page", probe, deadline=deadline, step=0.2)


def time_list_devices(driver, calls):
    """[(round trip ms, parse ms)] of CALLS list_devices calls from the page, one
    after the other."""
    set_script_timeout(driver, harness.DEADLINE - 5)
    times = []
    for _ in range(calls):
        t = driver.async_script(TIME_LIST_DEVICES)
        assert "error" not in t, t
        times.append(tuple(t))
    return times


def last_reply(driver):
    """The last reply's ids, rows with odd text and digest of all rows."""
    got = driver.script(LAST_REPLY, ODD_EVERY)
    assert "err" not in got, f"list_devices failed: {got['err']}"
    return got


def page_rows(driver):
    """Every row of the last reply, as the page parsed it."""
    return driver.script("return window.__corvaneListReply.ok;")


def write_inventory(directory, devices):
    path = os.path.join(directory, "corvane.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(inventory_text(devices))
    return path


def check_reply(reply, devices):
    """The rows are the inventory's, in its order, with the odd text intact."""
    assert reply["ids"] == [f"dev-{i:05}" for i in range(devices)], reply["ids"][:3]
    odd = reply["sample"]
    assert len(odd) == len(range(5, devices, ODD_EVERY)), len(odd)
    assert all(r["tags"][2:] == ODD_TAGS and r["group"].startswith("Zürich/機架") for r in odd), odd[:1]


def driver_answer(ipc, env, cmd):
    """The headless driver's answer to CMD for the same inventory: for the device
    list, the reply the shell built as a tree before, byte for byte."""
    request = json.dumps({"id": 1, "cmd": cmd, "args": {}}) + "\n"
    r = subprocess.run([ipc], input=request, env=env, capture_output=True, text=True, timeout=harness.DEADLINE)
    assert r.returncode == 0, r.stderr[-2000:]
    # Lines end at "\n" only: the reply holds U+2028 as it is, which splitlines() would cut at.
    line = json.loads(r.stdout.split("\n")[0])
    assert "ok" in line, line
    return line["ok"]


def case_reply(desktop, out):
    devices = 2000
    desktop.env["CORVANE_INVENTORY"] = write_inventory(desktop.env["HOME"], devices)
    app, driver = desktop.start_rendered()
    wait_until_idle(driver)
    time_list_devices(driver, 2)
    check_reply(last_reply(driver), devices)
    rows = page_rows(driver)
    ipc = os.path.join(os.path.dirname(desktop.binary), "corvane-ipc")
    assert rows == driver_answer(ipc, desktop.env, "list_devices"), "the page's rows differ from the driver's"
    # A reply built as a tree keeps its own path.
    assert driver.bridge({"kind": "invoke", "cmd": "list_groups", "args": {}}) == {
        "ok": driver_answer(ipc, desktop.env, "list_groups")}
