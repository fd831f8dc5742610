"""The capture pane in the real window against the real core: a capture file
with a refused connection opened through the toolkit's file chooser shows its
packets and the core's finding; a view filter that does not compile shows the
core's own error and Enter does not apply it; the finding's link applies its
filter at once. Then a live capture on the loopback interface, started and
stopped from the sidebar, opens as a capture tab holding exactly the datagrams
sent during it; a second one whose supervisor is killed outright takes its
tcpdump along, says so in the sidebar, and its stop answers the failure."""

import glob
import os
import signal
import socket
import struct
import time

import harness
from harness import wait_for, xdotool

REFUSED_FILTER = "tcp.flags.reset == 1"
BAD_FILTER = "tcp.port =="
# The shown capture tab's pane; the hidden tabs stay mounted.
PANE = "const pane = '.tab-content:not([hidden]) [data-testid=pcap-pane]';"


def _checksum(header):
    total = sum(struct.unpack(f"!{len(header) // 2}H", header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _frame(proto, src, dst, transport):
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(transport), 0, 0x4000, 64, proto, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
    return b"\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x01\x08\x00" + ip + transport


def _udp(src, dst, sport, dport, payload):
    return _frame(17, src, dst, struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload)


def _tcp(src, dst, sport, dport, seq, ack, flags):
    return _frame(6, src, dst, struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 64240, 0, 0))


def write_refused_capture(path):
    """Four datagrams, then a SYN answered by a RST: one refused connection, the
    sixth packet the only one with the reset flag."""
    frames = [_udp("10.0.0.1", "10.0.0.2", 5000, 6000, b"probe %d" % i) for i in range(4)]
    frames.append(_tcp("10.0.0.1", "10.0.0.2", 40000, 23, 1000, 0, 0x02))
    frames.append(_tcp("10.0.0.2", "10.0.0.1", 23, 40000, 0, 1001, 0x14))
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, frame in enumerate(frames):
            f.write(struct.pack("<IIII", 1765800000, i * 10000, len(frame), len(frame)) + frame)
    return len(frames)


def _matched(driver):
    return driver.script(PANE + "const p = document.querySelector(pane);"
                         "const m = p && p.querySelector('[data-testid=pcap-matched]');"
                         "return m ? m.textContent : null;")


def _rows(driver):
    return driver.script(PANE + "return [...document.querySelectorAll(pane + ' [data-testid=pcap-row]')]"
                         ".map((r) => [Number(r.dataset.number), r.children[4].textContent]);")


def _filter_state(driver):
    return driver.script(PANE + "const i = document.querySelector(pane + ' input[aria-label=\"View filter\"]');"
                         "const e = document.querySelector(pane + ' .pcap-filter-error');"
                         "return i && {value: i.value, invalid: i.getAttribute('aria-invalid'),"
                         " error: e ? e.textContent : null};")


def _fields_text(driver):
    return driver.script(PANE + "const p = document.querySelector(pane + ' .pcap-fields');"
                         "return p ? p.textContent : null;")


def _sidebar_button(driver, label):
    return driver.element(f"the {label!r} button", "const s = document.querySelector('[data-testid=captures-sidebar]');"
                          "return s && [...s.querySelectorAll('button')]"
                          ".find((b) => b.textContent.trim() === arguments[0] && !b.disabled);", label)


def _open_file(desktop, driver, path):
    from case_bundle import choose_path
    driver.click(_sidebar_button(driver, "Open capture file…"))
    choose_path(desktop, lambda: xdotool(desktop.env, "search", "--onlyvisible", "--name", "^Open capture file$",
                                         check=False).split(), path)


def _analysis(driver, desktop, out):
    # A folder of its own, so the chooser's completion has nothing else to offer.
    folder = os.path.join(desktop.env["HOME"], "pcap")
    os.makedirs(folder)
    path = os.path.join(folder, "refused.pcap")
    count = write_refused_capture(path)
    _open_file(desktop, driver, path)
    assert wait_for("the capture tab's packet count", lambda: _matched(driver)) == f"{count} packets"
    assert wait_for("the packet rows", lambda: (lambda r: r if len(r) == count else None)(_rows(driver))) == [
        [1, "UDP"], [2, "UDP"], [3, "UDP"], [4, "UDP"], [5, "TCP"], [6, "TCP"]], _rows(driver)
    finding = wait_for("the refused-connection finding", lambda: driver.script(
        "return [...document.querySelectorAll('[data-testid=pcap-finding]')].map((f) => f.textContent)"
        ".find((t) => t.includes('refused with a RST')) || null;"))
    assert finding.startswith("MED") and finding.endswith(f"show me → {REFUSED_FILTER}"), finding

    # A filter that does not compile: the core's own words under the bar, and
    # Enter neither applies it nor drops the selected packet.
    driver.click(driver.element("packet 1", PANE + "return document.querySelector("
                                "pane + ' [data-testid=pcap-row][data-number=\"1\"]');"))
    wait_for("packet 1's fields", lambda: any(layer in (_fields_text(driver) or "") for layer in ("Frame", "Ethernet")))
    # At the window's default size every byte of a sixteen-byte hex line is in view.
    hex_line = wait_for("packet 1's hex", lambda: driver.script(PANE + """
        const hex = document.querySelector(pane + ' [data-testid=pcap-hex]');
        const line = hex && hex.querySelector('[data-testid=pcap-hex-line]');
        if (!line) return null;
        const range = document.createRange();
        range.selectNodeContents(line);
        const r = range.getBoundingClientRect(), box = hex.getBoundingClientRect();
        return {text: line.textContent, inside: r.left >= box.left && r.right <= box.right,
                fits: hex.scrollWidth <= hex.clientWidth + 1, size: [window.innerWidth, window.innerHeight]};"""))
    assert len(hex_line["text"].split("  ")[1].split(" ")) == 16, hex_line
    assert hex_line["inside"] and hex_line["fits"], hex_line
    core_says = driver.bridge({"kind": "invoke", "cmd": "pcap_validate_filter", "args": {"expr": BAD_FILTER}})
    assert set(core_says) == {"err"} and core_says["err"], core_says
    field = driver.element("the view filter", PANE + "return document.querySelector("
                           "pane + ' input[aria-label=\"View filter\"]');")
    driver.type(field, BAD_FILTER)
    wait_for("the core's filter error", lambda: _filter_state(driver) == {
        "value": BAD_FILTER, "invalid": "true", "error": core_says["err"]})
    driver.type(field, "\ue007")
    # A round trip through the core and the page: a filter Enter had applied
    # would have emptied the list and the selection by now.
    assert driver.bridge({"kind": "invoke", "cmd": "network_state", "args": {}}) == {"ok": "connected"}
    assert _matched(driver) == f"{count} packets" and len(_rows(driver)) == count
    assert driver.script(PANE + "return !!document.querySelector(pane + ' [aria-selected=true][data-number=\"1\"]');")

    # The finding's link replaces the typed text and applies its filter at once.
    driver.click(driver.element("the finding's link",
                                "return [...document.querySelectorAll('[data-testid=pcap-finding] button')]"
                                ".find((b) => b.textContent.includes(arguments[0]));",
                                REFUSED_FILTER))
    wait_for("the finding's filter applied", lambda: _matched(driver) == "1 packets" and _rows(driver) == [[6, "TCP"]])
    assert _filter_state(driver) == {"value": REFUSED_FILTER, "invalid": "false", "error": None}, _filter_state(driver)
    assert _fields_text(driver) == "Select a packet to see its fields.", _fields_text(driver)
    harness.X11(desktop.env["DISPLAY"]).screenshot(os.path.join(out, "pcap-finding-filter.png"))


OPEN_ROWS = ("return [...document.querySelectorAll('[data-testid=captures-sidebar] .pcap-open-row')]"
             ".map((r) => r.textContent);")


def _free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _live(driver, desktop, out):
    port = _free_udp_port()
    sent = 50
    option = driver.element("the lo interface",
                            "const s = document.querySelector('[data-testid=captures-sidebar] select');"
                            "return s && [...s.options].find((o) => o.value === 'lo');")
    label = driver.script("return [...document.querySelector('[data-testid=captures-sidebar] select').options]"
                          ".find((o) => o.value === 'lo').textContent;")
    assert label.startswith("lo (loopback)"), label
    driver.click(option)
    bpf = driver.element("the capture filter field", "return document.querySelector("
                         "'[data-testid=captures-sidebar] input[placeholder=\"tcp port 443 and host 10.0.0.1\"]');")
    driver.type(bpf, f"udp port {port}")
    driver.click(_sidebar_button(driver, "Start capture"))
    from case_bundle import toast_with
    toast_with(driver, "Capture started", "Recording on lo.")
    # tcpdump says when it listens; its error output goes to the capture's log.
    captures = driver.bridge({"kind": "invoke", "cmd": "pcap_captures_dir", "args": {}})["ok"]
    wait_for("tcpdump listening", lambda: any(
        "listening on lo" in open(p, errors="replace").read()
        for p in glob.glob(os.path.join(captures, "**", "*.supervisor.log"), recursive=True)))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for i in range(sent):
            s.sendto(b"datagram %d" % i, ("127.0.0.1", port))
    progress = "return (document.querySelector('[data-testid=pcap-progress]') || {}).textContent || null;"
    wait_for("the recording's progress with bytes written", lambda: (
        lambda t: t and t not in ("…", "flushing") and not t.startswith("0 B"))(driver.script(progress)))
    shown_tab = "return (document.querySelector('.tab-content:not([hidden])') || {dataset: {}}).dataset.testid || null;"
    tab_before, open_before = driver.script(shown_tab), driver.script(OPEN_ROWS)
    driver.click(_sidebar_button(driver, "Stop capture"))
    wait_for("the recorded capture's tab", lambda: _matched(driver) == f"{sent} packets")
    rows = _rows(driver)
    # The list is virtual: the rows on screen, from the first packet on.
    assert rows and [n for n, _ in rows] == list(range(1, len(rows) + 1)), rows
    assert {proto for _, proto in rows} == {"UDP"}, rows
    assert not driver.script("return !!document.querySelector('[data-testid=pcap-recording]');")
    _sidebar_button(driver, "Start capture")
    listed = wait_for("the recorded capture listed", lambda: (
        lambda rows: rows if len(rows) == len(open_before) + 1 else None)(driver.script(OPEN_ROWS)))
    assert any(f"{sent} packets" in row for row in listed), listed
    assert driver.script(shown_tab) not in (None, tab_before), "the recorded capture opened in no tab of its own"
    harness.X11(desktop.env["DISPLAY"]).screenshot(os.path.join(out, "pcap-live.png"))


def _processes_naming(program, needle):
    """Pids whose command line runs `program` and names `needle`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(argv[0]) == program.encode() and any(needle.encode() in a for a in argv):
            found.append(int(pid))
    return found


def _killed_supervisor(driver, desktop, out):
    captures = driver.bridge({"kind": "invoke", "cmd": "pcap_captures_dir", "args": {}})["ok"]
    wait_for("the first capture's processes gone", lambda: not _processes_naming("corvane-capture-supervisor", captures)
             and not _processes_naming("tcpdump", captures))
    driver.click(_sidebar_button(driver, "Start capture"))
    driver.element("the recording", "return document.querySelector('[data-testid=pcap-recording]');")
    supervisors = wait_for("the capture's supervisor", lambda: _processes_naming("corvane-capture-supervisor", captures))
    wait_for("its tcpdump", lambda: _processes_naming("tcpdump", captures))
    assert len(supervisors) == 1, supervisors
    os.kill(supervisors[0], signal.SIGKILL)
    killed = time.monotonic()
    wait_for("tcpdump gone with its supervisor", lambda: not _processes_naming("tcpdump", captures))
    gone = time.monotonic() - killed
    alert = "const a = document.querySelector('[data-testid=pcap-recording] [role=alert]'); return a && a.textContent;"
    said = wait_for("the sidebar saying the capture ended", lambda: driver.script(alert))
    status = driver.script("return document.querySelector('[data-testid=pcap-recording] .pcap-status').textContent;")
    assert status.startswith("Stopped"), (status, said)
    print(f"tcpdump ended {gone:.2f} s after its supervisor; the sidebar said: {said}")
    harness.X11(desktop.env["DISPLAY"]).screenshot(os.path.join(out, "pcap-killed.png"))
    driver.click(_sidebar_button(driver, "Stop capture"))
    from case_bundle import toast_with
    toast_with(driver, "Capture stopped, but could not be opened", "the capture had already ended before it was stopped")
    wait_for("the start button back", lambda: driver.script(
        "return !document.querySelector('[data-testid=pcap-recording]');"))


def case_pcap(desktop, out):
    from desktop_test import attach
    os.makedirs(out, exist_ok=True)
    app, driver = attach(desktop)
    driver.click(driver.element("the captures view", "return document.querySelector('[data-testid=view-pcaps]');"))
    driver.element("the captures sidebar", "return document.querySelector('[data-testid=captures-sidebar]');")
    _analysis(driver, desktop, out)
    _live(driver, desktop, out)
    _killed_supervisor(driver, desktop, out)
