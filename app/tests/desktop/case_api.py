"""An API controller in the real window against the real core: a generic
controller on a loopback HTTPS server whose self-signed certificate is made for
this test. The first send opens the trust dialog with the certificate's SHA-256
fingerprint, which must equal what openssl reports; "Trust & connect" pins it in
corvane.toml and the resent request answers 200."""

import os
import subprocess
import tempfile

import harness
from harness import free_port, wait_for


def _certificate(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert],
                         check=True, capture_output=True, text=True).stdout.strip()
    return key, cert, out.split("=", 1)[1]


def _text(driver, selector):
    return driver.script("return document.querySelector(arguments[0])?.textContent ?? null;", selector)


def _button(driver, what, label):
    return driver.element(what, "return [...document.querySelectorAll('button')]"
                                ".find((b) => b.textContent.trim() === arguments[0] && !b.disabled);", label)


def case_api(desktop, out):
    from desktop_test import attach  # the runner imports this module; import it back only when called

    folder = tempfile.mkdtemp(dir=desktop.env["HOME"])
    key, cert, fingerprint = _certificate(folder)
    port = free_port()
    server = subprocess.Popen(["openssl", "s_server", "-accept", str(port), "-www", "-quiet", "-cert", cert,
                               "-key", key], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    desktop.procs.append(server)
    inventory = os.path.join(desktop.env["HOME"], "corvane.toml")
    with open(inventory, "w") as f:
        f.write('[[api_session]]\nid = "lab"\nname = "Lab controller"\nvendor = "generic"\nkind = "generic"\n'
                f'base_url = "https://127.0.0.1:{port}/"\nauth = {{ scheme = "none" }}\n')
    desktop.env["CORVANE_INVENTORY"] = inventory

    app, driver = attach(desktop)
    x = harness.X11(desktop.env["DISPLAY"])
    window = wait_for("the Corvane window", lambda: x.find_window("Corvane"))
    driver.click(driver.element("the APIs panel", "return [...document.querySelectorAll('[role=tab]')]"
                                ".find((t) => t.textContent.trim() === 'APIs');"))
    driver.click(driver.element("the controller", "return document.querySelector('button[title=\"Launch Lab controller\"]');"))
    path = driver.element("the path field", "return document.querySelector('[data-testid=api-workspace-lab] "
                                            "input[aria-label=\"Request path\"]');")
    driver.type(path, "status")
    driver.click(_button(driver, "the Send button", "Send"))

    shown = wait_for("the trust dialog's fingerprint", lambda: _text(driver, "[data-testid=api-fingerprint]"))
    assert shown == fingerprint, (shown, fingerprint)
    os.makedirs(out, exist_ok=True)
    x.screenshot(os.path.join(out, "api-untrusted-certificate.png"))
    driver.click(_button(driver, "Trust & connect", "Trust & connect"))

    strip = "[data-testid=api-workspace-lab] .api-response-strip"
    wait_for("the 200 answer", lambda: "Status: 200" in (_text(driver, strip) or ""))
    pin = fingerprint.replace(":", "").lower()
    with open(inventory) as f:
        saved = f.read()
    assert pin in saved, saved
    x.screenshot(os.path.join(out, "api-trusted-200.png"))
    with open(os.path.join(out, "api-corvane.toml"), "w") as f:
        f.write(saved)

    x.request_close(window)
    assert app.wait(timeout=60) == 0, app.stdout.read()[-4000:]
