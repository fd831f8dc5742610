"""The chat panel in the real window against the real core: a local model
endpoint configured in the settings dialog (served by a fake OpenAI-compatible
server on loopback), a device connected from the sidebar to OpenSSH's sshd, and
an agent turn that proposes a command the user approves in the card, then one
the user denies. Then the panel used roughly: keys in the composer, Stop
mid-stream, a send while a turn runs, a very long answer and eight chats."""

import json
import os
import subprocess
import time

import harness
from case_terminal import (WITHOUT_WEBGL, LoopbackSshd, bridge_calls, connect_from_sidebar, record_bridge,
                           screen_lines, type_keys, write_inventory)
import fake_model
from fake_model import FakeModel, text, tool_call
from harness import wait_for

MODEL_ID = f"endpoint:fake/{fake_model.MODEL}"


class MarkedSshd(LoopbackSshd):
    """The loopback sshd, its sessions' PATH starting with wrappers that leave a
    marker file whenever `uname` or `hostname` really runs on the "device"."""

    def __init__(self, folder):
        super().__init__(folder)
        try:
            self.marks = os.path.join(folder, "marks")
            wrappers = os.path.join(folder, "bin")
            os.makedirs(self.marks)
            os.makedirs(wrappers)
            for name in ("uname", "hostname"):
                path = os.path.join(wrappers, name)
                with open(path, "w") as f:
                    f.write(f'#!/bin/sh\n: > "{self.marks}/{name}.ran"\nexec /usr/bin/{name} "$@"\n')
                os.chmod(path, 0o755)
            # Started again with the PATH set for its sessions.
            self.proc.terminate()
            self.proc.wait(timeout=10)
            config = os.path.join(folder, "sshd_config")
            with open(config) as f:
                config_text = f.read()
            assert "SetEnv SHLVL=1\n" in config_text, config_text
            with open(config, "w") as f:
                f.write(config_text.replace("SetEnv SHLVL=1\n", f"SetEnv SHLVL=1 PATH={wrappers}:/usr/bin:/bin\n"))
            self.proc = subprocess.Popen(["/usr/sbin/sshd", "-f", config, "-D", "-e"], stdout=self.log,
                                         stderr=subprocess.STDOUT)

            def accepting():
                import socket
                with socket.socket() as s:
                    return s.connect_ex(("127.0.0.1", self.port)) == 0
            wait_for("sshd to accept again", accepting)
        except BaseException:
            self.stop()
            raise

    def ran(self, name):
        return os.path.exists(os.path.join(self.marks, f"{name}.ran"))


def by_testid(driver, testid):
    return driver.element(f"[data-testid={testid}]", f"return document.querySelector('[data-testid=\"{testid}\"]');")


def button(driver, label, within="document"):
    """A visible button whose text or aria label is `label`."""
    return driver.element(f'the "{label}" button', f"""
        const root = {within};
        return root && [...root.querySelectorAll('button')].find((b) => b.offsetParent !== null &&
            (b.textContent.trim() === arguments[0] || b.getAttribute('aria-label') === arguments[0]));
        """, label)


ACTIVE_VIEW = "document.querySelector('[data-testid^=\"chat-view-\"]:not([hidden])')"
SCOPE = "document.querySelector('.chat-header .chat-scope-trigger')"
NEW_CHAT = "document.querySelector('.chat-tabs-row button[aria-label=\"New chat\"]')"
CARD = "document.querySelector('[data-testid=\"command-approval\"]')"


def active_chat(driver):
    return wait_for("the active chat view", lambda: driver.script(
        f"const v = {ACTIVE_VIEW}; return v && v.dataset.testid.slice('chat-view-'.length);"))


def view_items(driver):
    """The message list of the active chat, one text per item."""
    return driver.script(f"const v = {ACTIVE_VIEW};"
                         "return v ? [...v.querySelector('[data-testid=chat-messages]').children]"
                         ".map((e) => e.textContent) : [];")


def composer(driver):
    return driver.script(f"const v = {ACTIVE_VIEW}; const t = v && v.querySelector('textarea');"
                         "return t ? {value: t.value, focused: document.activeElement === t} : null;")


def chat_events(driver, chat, kind):
    return [e["payload"] for e in driver.events() if e["event"] == f"chat:{chat}:{kind}"]


def focused_in_card(driver):
    return driver.script(f"const d = {CARD}; const a = document.activeElement;"
                         "return d ? (d.contains(a) ? a.textContent.trim() : 'outside: ' + a.tagName) : null;")


def tool_messages(request):
    return [m for m in request["messages"] if m.get("role") == "tool"]


def configure_endpoint(driver, x, window, fake, config_home):
    """Settings → Local models: switch them on, add the fake as an
    OpenAI-compatible endpoint, and wait until it is reachable with its model."""
    driver.click(button(driver, "Settings"))
    dialog = "document.querySelector('[data-testid=\"settings-dialog\"]')"
    driver.click(driver.element("the Local models tab", f"const d = {dialog};"
                      "return d && [...d.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === 'Local models');"))
    toggle = by_testid(driver, "local-models-toggle")
    wait_for("the switch usable", lambda: driver.script(
        "return !document.querySelector('[data-testid=\"local-models-toggle\"]').disabled;"))
    driver.click(toggle)
    wait_for("local models on", lambda: driver.script(
        "return document.querySelector('[data-testid=\"local-models-toggle\"]').getAttribute('aria-checked') === 'true';"))
    driver.click(by_testid(driver, "local-endpoint-add"))
    driver.type(by_testid(driver, "endpoint-name"), "Fake")
    assert driver.script("return document.querySelector('[data-testid=\"endpoint-id\"]').value;") == "fake"
    # Ctrl+A, then the new value over the default, typed.
    driver.click(by_testid(driver, "endpoint-context"))
    x.focus(window)
    x.keys("ctrl", "a")
    type_keys(x, "32768")
    wait_for("the context window typed", lambda: driver.script(
        "return document.querySelector('[data-testid=\"endpoint-context\"]').value;") == "32768")
    driver.type(by_testid(driver, "endpoint-url"), fake.base_url)
    driver.click(by_testid(driver, "endpoint-save"))
    wait_for("the endpoint reachable with its model", lambda: "reachable · 1 model" in (driver.script(
        "const r = document.querySelector('[data-testid=\"endpoint-row-fake\"]'); return r && r.textContent;") or ""))
    with open(os.path.join(config_home, "Corvane", "config.toml")) as f:
        config = f.read()
    for line in ('id = "fake"', 'kind = "openai_compat"', f'base_url = "{fake.base_url}"', "context_length = 32768"):
        assert line in config, config
    driver.click(button(driver, "Close", dialog))
    wait_for("the settings dialog to close", lambda: driver.script(f"return {dialog} === null;"))


def sign_in(desktop, driver):
    """Through the core's sign-in flow, the callback arriving from a second start as
    the browser would deliver it; the fake cloud then answers /me."""
    started = driver.bridge({"kind": "invoke", "cmd": "cloud_signin_start", "args": {}})
    state = started["ok"].split("state=", 1)[1]
    second = desktop.run_app(f"corvane://auth/callback?state={state}&access=Access-Chat-1&refresh=Refresh-Chat-1")
    assert second.returncode == 0, second.stdout + second.stderr
    wait_for("the sign-in", lambda: {"event": "cloud:signin-success", "payload": None} in driver.events())


MODEL_OPTION = """
    const s = document.querySelector('.chat-header select[aria-label=Model]');
    const o = s && [...s.options].find((o) => o.value === arguments[0]);
    """


def pick_model(driver, chat):
    label = wait_for("the local model in the picker",
                     lambda: driver.script(MODEL_OPTION + "return o && o.textContent;", MODEL_ID))
    assert label == "lab-model · Fake (tools unverified)", label
    driver.click(driver.element("the local model's option", MODEL_OPTION + "return o;", MODEL_ID))
    wait_for("chat_set_model", lambda: bridge_calls(driver, "chat_set_model"))
    assert bridge_calls(driver, "chat_set_model") == [{"chatId": chat, "model": MODEL_ID}]


def scope_to(driver, x, chat, device):
    """Scope: None first, then the one device ticked."""
    trigger = driver.element("the scope picker", f"return {SCOPE};")
    assert driver.script(f"return {SCOPE}.textContent;") == "All devices"
    assert driver.script(f"return {SCOPE}.title;") == "Devices this chat's AI can see and act on"
    driver.click(trigger)
    pop = "document.querySelector('.chat-scope')"
    driver.click(button(driver, "None", pop))
    wait_for("the empty-scope warning", lambda: "The AI can't see any sessions in this chat." in (
        driver.script(f"const p = {pop}; return p && p.textContent;") or ""))
    driver.click(driver.element(f"the {device} checkbox", f"const p = {pop};"
                      "const l = p && [...p.querySelectorAll('label')].find((e) => e.textContent.includes(arguments[0]));"
                      "return l && l.querySelector('input');", device))
    wait_for("the scope of one device", lambda: driver.script(f"return {SCOPE}.textContent;") == "1 of 1 devices")
    assert bridge_calls(driver, "chat_set_scope") == [{"chatId": chat, "deviceIds": []},
                                                      {"chatId": chat, "deviceIds": [device]}]
    x.keys("escape")
    wait_for("the scope pop-over to close", lambda: driver.script(f"return {pop} === null;"))


def focus_composer(driver, x, window):
    # The toasts sit in the same corner as the composer; a user waits for them.
    wait_for("the toasts to go", lambda: driver.script("return document.querySelector('[data-sonner-toast]') === null;"))
    driver.click(driver.element("the composer", f"const v = {ACTIVE_VIEW}; return v && v.querySelector('textarea');"))
    x.focus(window)
    wait_for("the composer focused", lambda: (composer(driver) or {}).get("focused"))


def send_text(driver, x, window, message):
    """Types over whatever the composer holds, and presses Enter."""
    focus_composer(driver, x, window)
    x.keys("ctrl", "a")
    type_keys(x, message)
    wait_for("the text in the composer", lambda: composer(driver)["value"] == message)
    x.keys("return")


def diagnose(driver, x, out, sshd, fake):
    os.makedirs(out, exist_ok=True)
    x.screenshot(os.path.join(out, "chat-failure.png"))
    print("events:", [e["event"] for e in driver.events()][-60:])
    print("chat items:", [t[:300] for t in view_items(driver)])
    print("toasts:", driver.script("return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.textContent);"))
    print("model requests:", len(fake.recorded()), [json.dumps(r)[-600:] for r in fake.recorded()[-2:]])
    print("sshd:", sshd.logged()[-2000:])


def case_chat(desktop, out):
    from desktop_test import FakeCloud, attach, start_keyring
    cloud = FakeCloud("Access-Chat-1")
    fake = FakeModel()
    sshd = None
    try:
        start_keyring(desktop)
        desktop.env.update(CORVANE_TEST_CLOUD_API_ORIGIN=cloud.origin, USER="desktop-chat")
        sshd = MarkedSshd(os.path.join(desktop.env["HOME"], "sshd"))
        desktop.env["CORVANE_INVENTORY"] = write_inventory(desktop.env["HOME"], sshd)
        app, driver = attach(desktop)
        record_bridge(driver)
        assert driver.script(WITHOUT_WEBGL)
        x = harness.X11(desktop.env["DISPLAY"])
        window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))
        try:
            run(desktop, out, app, driver, x, window, sshd, fake)
        except Exception:
            diagnose(driver, x, out, sshd, fake)
            raise
    finally:
        if sshd:
            sshd.stop()
        fake.stop()
        cloud.stop()


def run(desktop, out, app, driver, x, window, sshd, fake):
    sign_in(desktop, driver)
    configure_endpoint(driver, x, window, fake, desktop.env["XDG_CONFIG_HOME"])
    session, _ = connect_from_sidebar(driver, x, window, "lab-sh")
    wait_for("the shell's prompt", lambda: any(line.rstrip().endswith("#") for line in screen_lines(driver, session)))

    # The panel opened its first chat with the default (cloud) model; the user
    # switches it to the local one and narrows its scope to the device.
    chat = active_chat(driver)
    pick_model(driver, chat)
    scope_to(driver, x, chat, "lab-sh")

    approve_flow(driver, x, window, out, sshd, fake, chat, session)
    deny_flow(driver, x, window, sshd, fake, chat, session)
    question(driver, x, window, fake, chat)
    composer_keys_stop_and_busy_send(driver, x, window, fake, chat)
    typed_ahead(driver, x, window, fake, chat)
    eight_chats(driver, x, window, fake)
    # Last: after it the conversation no longer fits the endpoint's context window.
    assert active_chat(driver) == chat
    long_answer(driver, x, window, fake, chat)
    assert app.poll() is None, "the program ended"


def approve_flow(driver, x, window, out, sshd, fake, chat, session):
    fake.answer(tool_call("call_1", "list_open_sessions", {}),
                tool_call("call_2", "propose_command", {"session_id": "s1", "command": "uname -a"}),
                dict(text("The device ", "runs ", "**Linux**", " — see the ", "kernel line above."), hold_after=2))
    send_text(driver, x, window, "which kernel does lab-sh run")
    assert bridge_calls(driver, "chat_send_message") == [{"chatId": chat, "text": "which kernel does lab-sh run"}]
    wait_for("the composer emptied", lambda: composer(driver)["value"] == "")

    # The card: the command, the session by its tab label, the gate's verdict.
    card_text = wait_for("the approval card", lambda: driver.script(f"const d = {CARD}; return d && d.textContent;"))
    assert "Approve command?" in card_text and "Gate: allow" in card_text, card_text
    assert driver.script(f"return {CARD}.querySelector('[data-testid=approval-command]').textContent;") == "uname -a"
    request = [e["payload"] for e in driver.events() if e["event"] == "propose-command:request"][-1]
    assert request["session_id"] == session and request["chat_id"] == chat, request
    assert "Session: lab-sh" in card_text, card_text
    # The model found the session under its alias in the first tool result.
    assert "s1" in tool_messages(fake.recorded()[1])[0]["content"], fake.recorded()[1]
    os.makedirs(out, exist_ok=True)
    x.screenshot(os.path.join(out, "chat-approval-card.png"))

    # The card took the focus, and not on Approve: the user was typing in the
    # composer a moment ago, and a stray Enter or space must not approve.
    x.focus(window)
    opened_on = wait_for("the focus in the card", lambda: (lambda f: f if f and not f.startswith("outside") else None)(
        focused_in_card(driver)))
    print("the card opened with the focus on", repr(opened_on))
    assert opened_on != "Approve", opened_on
    # Tab walks the card's own controls, round and round; Escape leaves it open.
    # Each key moves the focus to another control; a loaded machine may take
    # a while to show it, so wait for the move rather than a fixed time.
    def press(*combo):
        before = focused_in_card(driver)
        x.keys(*combo)
        return wait_for(f"the focus to move from {before!r}",
                        lambda: (lambda f: f if f != before else None)(focused_in_card(driver)))

    seen = []
    for _ in range(6):
        seen.append(press("tab"))
    assert set(seen) == {"Auto-approve matching commands? Expand here", "Deny", "Approve"}, seen
    assert seen[:3] == seen[3:], seen
    back = []
    for _ in range(3):
        back.append(press("shift", "tab"))
    assert back == [seen[4], seen[3], seen[2]], (seen, back)
    x.keys("escape")
    time.sleep(1.0)
    assert driver.script(f"return {CARD} !== null;"), "Escape dismissed the card"
    assert bridge_calls(driver, "respond_propose_command") == []
    assert not sshd.ran("uname")

    driver.click(button(driver, "Approve", CARD))
    wait_for("the card to close", lambda: driver.script(f"return {CARD} === null;"))
    assert bridge_calls(driver, "respond_propose_command") == [
        {"args": {"request_id": request["request_id"], "verdict": {"kind": "approve"}}}]

    # It ran on the device, in the session's terminal, and its output went back to the model.
    wait_for("the command on the device", lambda: sshd.ran("uname"))
    wait_for("the output in the terminal", lambda: any("Linux" in line for line in screen_lines(driver, session)))
    assert any(line.endswith("# uname -a") for line in screen_lines(driver, session)), screen_lines(driver, session)
    wait_for("the model's third request", lambda: len(fake.recorded()) >= 3)
    results = tool_messages(fake.recorded()[2])
    assert results and results[-1]["tool_call_id"] == "call_2" and "Linux" in results[-1]["content"], results

    # The answer streams: part of it shows with the caret while the model holds.
    # The held part may arrive in more than one piece: wait for all of it.
    live = wait_for("the live answer", lambda: (lambda t: t if t and t.startswith("The device runs") else None)(
        driver.script(f"const l = {ACTIVE_VIEW}.querySelector('[data-testid=chat-live]'); return l && l.textContent;")))
    assert "kernel line" not in live, live
    assert driver.script(f"return !!{ACTIVE_VIEW}.querySelector('.chat-caret');")
    assert button(driver, "Stop", ACTIVE_VIEW)
    fake.release()
    wait_for("the completed turn", lambda: chat_events(driver, chat, "completed"))
    wait_for("the final answer", lambda: any("The device runs Linux — see the kernel line above." == t
                                             for t in view_items(driver)))
    items = view_items(driver)
    assert items[0] == "which kernel does lab-sh run", items
    assert items[1].startswith("List sessions") and items[2].startswith("Run command") and "uname -a" in items[2], items
    assert driver.script(f"return {ACTIVE_VIEW}.querySelector('.chat-assistant strong').textContent;") == "Linux"
    button(driver, "Send", ACTIVE_VIEW)
    time.sleep(1.0)  # a frame or two for the window to paint
    x.screenshot(os.path.join(out, "chat-approval.png"))


def deny_flow(driver, x, window, sshd, fake, chat, session):
    before_requests = len(fake.recorded())
    fake.answer(tool_call("call_3", "propose_command", {"session_id": "s1", "command": "hostname"}),
                text("Understood, I won't."))
    send_text(driver, x, window, "and its name")
    wait_for("the second card", lambda: driver.script(
        f"const d = {CARD}; return d && d.querySelector('[data-testid=approval-command]').textContent === 'hostname';"))
    x.focus(window)
    x.keys("escape")
    time.sleep(1.0)
    assert driver.script(f"return {CARD} !== null;"), "Escape dismissed the card"
    driver.click(button(driver, "Deny", CARD))
    wait_for("the card to close", lambda: driver.script(f"return {CARD} === null;"))
    wait_for("the turn to end", lambda: len(chat_events(driver, chat, "completed")) == 2)
    assert bridge_calls(driver, "respond_propose_command")[-1]["args"]["verdict"] == {"kind": "deny"}
    ends = chat_events(driver, chat, "tool-use-end")
    assert ends[-1]["id"] == "call_3" and json.loads(ends[-1]["output"]) == {
        "tool": "propose_command", "output": "user denied execution", "executed": False}, ends[-1]
    results = tool_messages(fake.recorded()[before_requests + 1])
    assert results[-1]["tool_call_id"] == "call_3" and "user denied execution" in results[-1]["content"], results
    wait_for("the answer", lambda: "Understood, I won't." in view_items(driver))
    # Nothing reached the device: no marker, and the terminal never saw the command.
    time.sleep(1.0)
    assert not sshd.ran("hostname")
    assert not any("hostname" in line for line in screen_lines(driver, session)), screen_lines(driver, session)


def question(driver, x, window, fake, chat):
    """The agent asks; the card in the chat takes the focus, Shift+Enter breaks the
    answer's line and Enter sends it, back to the model as the tool's result."""
    fake.answer(tool_call("call_4", "ask_user", {"question": "Which VLANs matter?"}), text("Noted."))
    send_text(driver, x, window, "check the vlans")
    card = f"{ACTIVE_VIEW}.querySelector('section[aria-label=\"AI question\"]')"
    wait_for("the question card", lambda: "Which VLANs matter?" in (driver.script(f"const c = {card}; return c && c.textContent;") or ""))
    x.focus(window)
    wait_for("the answer box focused", lambda: driver.script(
        f"return document.activeElement === {card}.querySelector('textarea');"))
    type_keys(x, "vlan 10")
    x.keys("shift", "return")
    type_keys(x, "vlan 20")
    x.keys("return")
    wait_for("respond_ask_user", lambda: bridge_calls(driver, "respond_ask_user"))
    call = bridge_calls(driver, "respond_ask_user")
    assert len(call) == 1 and call[0]["args"]["answer"] == "vlan 10\nvlan 20", call
    wait_for("the card gone", lambda: driver.script(f"return {card} === null;"))
    wait_for("the answer", lambda: "Noted." in view_items(driver))
    results = tool_messages(fake.recorded()[-1])
    assert results[-1]["tool_call_id"] == "call_4" and json.loads(results[-1]["content"]) == {
        "tool": "ask_user", "answer": "vlan 10\nvlan 20"}, results


def composer_keys_stop_and_busy_send(driver, x, window, fake, chat):
    sends = len(bridge_calls(driver, "chat_send_message"))
    fake.answer(dict(text("Partial ", "answer ", "that never ", "finishes."), hold_after=2))
    # Shift+Enter breaks the line, Enter sends both lines.
    focus_composer(driver, x, window)
    type_keys(x, "first line")
    x.keys("shift", "return")
    type_keys(x, "second line")
    wait_for("two lines in the composer", lambda: composer(driver)["value"] == "first line\nsecond line")
    assert len(bridge_calls(driver, "chat_send_message")) == sends
    x.keys("return")
    wait_for("the send", lambda: len(bridge_calls(driver, "chat_send_message")) == sends + 1)
    assert bridge_calls(driver, "chat_send_message")[-1] == {"chatId": chat, "text": "first line\nsecond line"}
    wait_for("the live answer", lambda: (driver.script(
        f"const l = {ACTIVE_VIEW}.querySelector('[data-testid=chat-live]'); return l && l.textContent;") or "")
        .startswith("Partial answer"))
    assert "first line\nsecond line" in driver.script(
        f"return [...{ACTIVE_VIEW}.querySelectorAll('.chat-user')].map((e) => e.innerText).join('|');")

    # Enter while the turn runs does not send: it breaks the line.
    type_keys(x, "more")
    x.keys("return")
    wait_for("the line break", lambda: composer(driver)["value"] == "more\n")
    time.sleep(0.5)
    assert len(bridge_calls(driver, "chat_send_message")) == sends + 1
    assert not driver.script(f"return [...{ACTIVE_VIEW}.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Send');")

    # Stop: the core is told, the model's stream is dropped; the words already
    # shown stay, with the chat's own word that the turn stopped, and nothing
    # the stream still held is added.
    shown = driver.script(f"const l = {ACTIVE_VIEW}.querySelector('[data-testid=chat-live]'); return l && l.textContent;")
    driver.click(button(driver, "Stop", ACTIVE_VIEW))
    wait_for("chat_cancel", lambda: bridge_calls(driver, "chat_cancel") == [{"chatId": chat}])
    wait_for("the live answer gone", lambda: driver.script(
        f"return {ACTIVE_VIEW}.querySelector('[data-testid=chat-live]') === null;"))
    button(driver, "Send", ACTIVE_VIEW)
    wait_for("the model's stream dropped", lambda: fake.hangups >= 1)
    fake.release()
    time.sleep(1.0)
    items = view_items(driver)
    assert items[-1] == "Investigation stopped. Send a message to go on.", items
    assert items[-2].startswith("Partial answer") and shown.startswith(items[-2]), (shown, items)
    assert driver.script(f"return {ACTIVE_VIEW}.querySelector('[role=alert]') === null;")
    assert composer(driver)["value"] == "more\n"


def long_answer(driver, x, window, fake, chat):
    # About 300 kB: paragraphs, a wide table, a long code block with a very long
    # line and a word far wider than the panel.
    paragraphs = [f"Paragraph {i}: interface ge-0/0/{i} is up, {i * 7} errors, MTU 9000. " * 3 + "\n\n"
                  for i in range(600)]
    code = "```text\n" + "".join(f"line {i} " + "x" * 40 + "\n" for i in range(2000)) + "y" * 3000 + "\n```\n\n"
    wide = "| " + " | ".join(f"column{i}" for i in range(40)) + " |\n|" + "---|" * 40 + "\n"
    word = "z" * 5000
    body = "".join(paragraphs) + code + wide + "\n" + word + "\n\nTHE END."
    chunks = [body[i:i + 150] for i in range(0, len(body), 150)]
    fake.answer(text(*chunks))
    completed = len(chat_events(driver, chat, "completed"))
    send_text(driver, x, window, "dump everything")
    wait_for("the long answer's end", lambda: len(chat_events(driver, chat, "completed")) > completed, deadline=120)
    wait_for("the long answer shown", lambda: driver.script(
        f"const m = [...{ACTIVE_VIEW}.querySelectorAll('.chat-assistant')].pop(); return m && m.textContent.endsWith('THE END.');"),
        deadline=120)
    shape = driver.script(f"""
        const v = {ACTIVE_VIEW}; const list = v.querySelector('[data-testid=chat-messages]');
        const panel = document.querySelector('[data-testid=chat-panel]');
        return {{panel: panel.getBoundingClientRect().width, panelScroll: panel.scrollWidth - panel.clientWidth,
                listScroll: list.scrollWidth - list.clientWidth,
                below: list.scrollHeight - list.scrollTop - list.clientHeight,
                composer: v.querySelector('textarea').getBoundingClientRect().bottom <= window.innerHeight}};""")
    assert shape["listScroll"] <= 1 and shape["panelScroll"] <= 1, shape
    assert shape["below"] <= 20, shape
    assert shape["composer"], shape
    shown = driver.script(f"return [...{ACTIVE_VIEW}.querySelectorAll('.chat-assistant')].pop().textContent;")
    for part in ("Paragraph 0: interface ge-0/0/0", "Paragraph 599:", "line 1999 " + "x" * 40, "y" * 3000, "column39", word):
        assert part in shown, part[:40]


def eight_chats(driver, x, window, fake):
    first = active_chat(driver)
    created = len(bridge_calls(driver, "chat_create"))
    new = driver.element("the New chat button", f"return {NEW_CHAT};")
    for n in range(2, 9):
        driver.click(new)
        wait_for(f"chat {n}", lambda: driver.script("return document.querySelectorAll('[role=tab][data-chat-tab]').length;") == n)
    assert len(bridge_calls(driver, "chat_create")) == created + 7
    assert driver.script(f"return {NEW_CHAT}.disabled && {NEW_CHAT}.title;") == "Chat limit reached (8)"
    # Ctrl+T from the composer makes no ninth chat either.
    focus_composer(driver, x, window)
    x.keys("ctrl", "t")
    time.sleep(1.0)
    assert len(bridge_calls(driver, "chat_create")) == created + 7
    listed = driver.bridge({"kind": "invoke", "cmd": "chat_list", "args": {}})["ok"]
    assert len(listed) == 8, listed
    # The tabs no longer fit: the strip scrolls, the active (newest) tab in view.
    assert driver.script("return !!document.querySelector('button[aria-label=\"Scroll tabs left\"]');")
    assert driver.script("""
        const strip = document.querySelector('.chat-tabs'); const tab = strip.querySelector('[aria-selected=true]');
        const a = strip.getBoundingClientRect(), b = tab.getBoundingClientRect();
        return b.left >= a.left - 1 && b.right <= a.right + 1;""")
    hidden_approval(driver, x, window, fake, first)

    # Closing one frees a place.
    label = driver.script("return document.querySelectorAll('[role=tab][data-chat-tab]')[7].dataset.chatTab;")
    driver.click(driver.element("the last tab's close button",
                      "return document.querySelectorAll('[role=tab][data-chat-tab]')[7].querySelector('.tab-close');"))
    wait_for("chat_destroy", lambda: bridge_calls(driver, "chat_destroy") == [{"chatId": label}])
    wait_for("the New chat button usable", lambda: not driver.script(f"return {NEW_CHAT}.disabled;"))
    assert len(driver.bridge({"kind": "invoke", "cmd": "chat_list", "args": {}})["ok"]) == 7


def tab(chat):
    return f"document.querySelector('[role=tab][data-chat-tab=\"{chat}\"]')"


def hidden_approval(driver, x, window, fake, chat):
    """A proposal in a chat that is not shown opens no card: its tab shows the amber
    dot and the notification centre a card until the user opens that chat, and the
    approval card then."""
    shown = active_chat(driver)
    driver.click(driver.element("the first chat's tab", f"return {tab(chat)};"))
    wait_for("the first chat shown", lambda: active_chat(driver) == chat)
    proposals = len([e for e in driver.events() if e["event"] == "propose-command:request"])
    fake.answer(dict(tool_call("call_9", "propose_command", {"session_id": "s1", "command": "hostname"}), hold_after=0),
                text("Fine."))
    send_text(driver, x, window, "name again")
    driver.click(driver.element("another chat's tab", f"return {tab(shown)};"))
    wait_for("the other chat shown", lambda: active_chat(driver) == shown)
    fake.release()
    wait_for("the proposal", lambda: len([e for e in driver.events() if e["event"] == "propose-command:request"])
             > proposals)
    time.sleep(1.0)
    assert driver.script(f"return {CARD} === null;"), "a card opened over another chat"
    assert driver.script(f"const d = {tab(chat)}.querySelector('.chat-dot'); return d && d.title;") == \
        "Needs command approval"
    # The notification centre points at it too; its card opens that chat.
    notice = f"document.querySelector('[data-testid=\"chat-card-{chat}\"]')"
    assert driver.script(f"return {notice}.textContent;") == "Chat 1 needs approval"
    print("notification card over the composer:", driver.script(f"""
        const a = {notice}.getBoundingClientRect(), b = {ACTIVE_VIEW}.querySelector('.chat-composer').getBoundingClientRect();
        return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;"""))
    driver.click(driver.element("the notification card", f"return {notice};"))
    wait_for("the waiting chat shown", lambda: active_chat(driver) == chat)
    wait_for("its card", lambda: driver.script(
        f"const d = {CARD}; return d && d.querySelector('[data-testid=approval-command]').textContent === 'hostname';"))
    driver.click(button(driver, "Deny", CARD))
    wait_for("the card to close", lambda: driver.script(f"return {CARD} === null;"))
    wait_for("the answer", lambda: "Fine." in view_items(driver))


def typed_ahead(driver, x, window, fake, chat):
    """A message, Enter, the next line and Enter typed in one go: the second Enter
    arrives before the screen shows the running turn, and must not send either."""
    sends = len(bridge_calls(driver, "chat_send_message"))
    fake.answer(dict(text("Busy ", "still"), hold_after=1))
    focus_composer(driver, x, window)
    x.keys("ctrl", "a")
    type_keys(x, "one")
    x.keys("return")
    type_keys(x, "two")
    x.keys("return")
    wait_for("the second line kept", lambda: composer(driver)["value"] in ("two\n", ""))
    time.sleep(1.0)
    calls = bridge_calls(driver, "chat_send_message")[sends:]
    assert calls == [{"chatId": chat, "text": "one"}], calls
    assert composer(driver)["value"] == "two\n"
    driver.click(button(driver, "Stop", ACTIVE_VIEW))
    fake.release()


def case_chat_no_model(desktop, out):
    """A build that names no cloud service, with no local model: the panel says
    what is missing rather than "unreachable", and its button opens
    Settings → Local models."""
    from desktop_test import attach
    desktop.env.pop("CORVANE_TEST_CLOUD_API_ORIGIN", None)
    app, driver = attach(desktop)
    shown = "const v = document.querySelector('[data-testid=\"chat-no-model\"]'); return v && v.textContent;"
    text = wait_for("the chat panel's no-model view", lambda: driver.script(shown))
    assert "This build has no cloud service, so the agent needs a model of your own" in text, text
    panel = driver.script("return document.querySelector('[data-testid=\"chat-panel\"]').textContent;")
    assert "unreachable" not in panel and "Retry connection" not in panel, panel
    driver.click(button(driver, "Open Settings → Local models"))
    wait_for("the Local models tab chosen", lambda: driver.script(
        "const d = document.querySelector('[data-testid=\"settings-dialog\"]');"
        "const t = d && [...d.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === 'Local models');"
        "return !!t && t.getAttribute('aria-selected') === 'true';"))
    assert app.poll() is None, "the program ended"
