"""NetBox's device list over TLS on 127.0.0.1, for scripts: GET
/api/dcim/devices/ honouring limit, offset, status and fields, answering
{count, next, previous, results} with NetBox's nested members, 403 without
"Authorization: Token <token>", every request recorded. The certificate is
self-signed and made when the server starts.

As a program: fake_netbox.py --devices N --token T --folder DIR prints
"<port> <sha256 of the certificate>" on one line, then serves until killed."""

import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import urllib.parse

FIELDS = ("id", "name", "status", "primary_ip4", "primary_ip6", "platform", "site", "role", "tags")


def numbered(count, first_id=1):
    """`count` active devices sw-<id> at 10.x.y.z/24, platform ios, site DC1."""
    out = []
    for i in range(count):
        n = first_id + i
        out.append({"id": n, "name": f"sw-{n}", "status": "active",
                    "address": f"10.{n // 65536 % 256}.{n // 256 % 256}.{n % 256}/24",
                    "platform": "ios", "site": "DC1", "role": "access", "tags": ["lab"]})
    return out


def entry(d, fields):
    def want(name):
        return not fields or name in fields
    e = {}
    if want("id"):
        e["id"] = d["id"]
    if want("name"):
        e["name"] = d.get("name") or None
    if want("status"):
        e["status"] = {"value": d.get("status", "active"), "label": d.get("status", "active")}
    if want("site"):
        e["site"] = {"id": 1, "name": d["site"]} if d.get("site") else None
    if want("role"):
        e["role"] = {"id": 2, "slug": d["role"]} if d.get("role") else None
    if want("platform"):
        e["platform"] = {"id": 3, "slug": d["platform"]} if d.get("platform") else None
    if want("primary_ip4"):
        e["primary_ip4"] = {"id": 4, "address": d["address"]} if d.get("address") else None
    if want("primary_ip6"):
        e["primary_ip6"] = None
    if want("tags"):
        e["tags"] = [{"id": 5, "slug": t, "name": t} for t in d.get("tags", [])]
    return e


def make_certificate(folder):
    key = os.path.join(folder, "netbox-key.pem")
    cert = os.path.join(folder, "netbox-cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True, capture_output=True).stdout
    import hashlib
    return cert, key, hashlib.sha256(der).hexdigest()


class FakeNetBox:
    def __init__(self, folder, token, devices):
        self.token = token
        self.devices = devices
        self.requests = []
        self.lock = threading.Lock()
        cert, key, self.sha256 = make_certificate(folder)
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with fake.lock:
                    fake.requests.append(self.path)
                status, body = fake.answer(self.path, self.headers.get("Authorization"))
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def base(self):
        return f"https://127.0.0.1:{self.port}/api/"

    def answer(self, target, authorization):
        if authorization != f"Token {self.token}":
            return 403, json.dumps({"detail": "Authentication credentials were not provided."})
        url = urllib.parse.urlsplit(target)
        if url.path != "/api/dcim/devices/":
            return 404, json.dumps({"detail": "Not found."})
        q = urllib.parse.parse_qs(url.query)
        limit = int(q.get("limit", ["50"])[0])
        offset = int(q.get("offset", ["0"])[0])
        fields = set(q["fields"][0].split(",")) if "fields" in q else set()
        status = q.get("status", [None])[0]
        matching = [d for d in self.devices if status is None or d.get("status", "active") == status]
        results = [entry(d, fields) for d in matching[offset:offset + limit]]
        more = offset + limit < len(matching)
        nxt = f"https://127.0.0.1:{self.port}/api/dcim/devices/?limit={limit}&offset={offset + limit}" if more else None
        return 200, json.dumps({"count": len(matching), "next": nxt, "previous": None, "results": results})

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--devices", type=int, default=10)
    p.add_argument("--token", required=True)
    p.add_argument("--folder", required=True)
    a = p.parse_args()
    fake = FakeNetBox(a.folder, a.token, numbered(a.devices))
    print(fake.port, fake.sha256, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    fake.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
