#!/usr/bin/env python3
"""API-session requests through the core beside curl, on one loopback TLS server.

    bench/api_requests.py [--ipc build/release/bin/corvane-ipc] [--small 1000] [--large 20]

Starts a TLS server on 127.0.0.1 (Python's, HTTP/1.1 with keep-alive, a
self-signed certificate made for the run), pins its certificate in a fresh
corvane-ipc the way the user does (api_pending_cert, api_trust_cert), then
times SMALL GETs of a 2-byte body and LARGE GETs of 8 MiB sent one after the
other with api_send_request, each to its whole reply line (checked, not parsed),
and the same requests from one `curl -K` process.
Printed: both times, their ratio against the target (within 2x of curl), and
how many TLS connections each side opened for the small GETs (target: one for
the core). The machine is shared, so the figures are read, not asserted; the
load average is printed beside them."""

import argparse
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results import Section  # noqa: E402

LARGE = b"x" * (8 * 1024 * 1024)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = LARGE if self.path.endswith("/large") else b"ok"
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    connections = 0

    def get_request(self):
        sock, addr = super().get_request()
        # The handler writes the head and the body apart: without this, each
        # small reply waits for the client's delayed ACK, on both sides alike.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Server.connections += 1
        return sock, addr


def serve(tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, cert


class Ipc:
    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.fd = self.proc.stdout.fileno()
        # Replies are read into this one buffer, grown when a line outgrows it.
        # A fresh buffer per read costs more than the whole small request: an
        # os.read of n bytes allocates n bytes first, however few arrive.
        self.buf = bytearray(1 << 16)
        self.start = 0  # the unread bytes are buf[start:end]
        self.end = 0
        self.next = 0

    def line(self):
        """The next reply line as a view of the buffer, valid until the next
        call: an 8 MiB line is read in place, neither copied nor parsed."""
        if self.start == self.end:
            self.start = self.end = 0
        scan = self.start
        while True:
            newline = self.buf.find(b"\n", scan, self.end)
            if newline >= 0:
                line = memoryview(self.buf)[self.start:newline]
                self.start = newline + 1
                return line
            scan = self.end
            if self.end == len(self.buf):
                if self.start > 0:
                    # The earlier lines are done with: the partial one moves down.
                    size = self.end - self.start
                    self.buf[:size] = self.buf[self.start:self.end]
                    self.start, self.end, scan = 0, size, size
                if self.end == len(self.buf):
                    # A new buffer rather than a resize: views handed out keep the old one.
                    grown = bytearray(2 * len(self.buf))
                    grown[:self.end] = self.buf
                    self.buf = grown
            n = os.readv(self.fd, [memoryview(self.buf)[self.end:]])
            if not n:
                raise RuntimeError("corvane-ipc ended before its reply")
            self.end += n

    def call_raw(self, cmd, args):
        """The reply line, unparsed: a view of the read buffer, valid until the
        next call."""
        self.next += 1
        line = json.dumps({"id": self.next, "cmd": cmd, "args": args}) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        prefix = b'{"id":%d,' % self.next
        while True:
            reply = self.line()
            if reply[:len(prefix)] == prefix:
                return reply

    def call(self, cmd, args):
        return json.loads(bytes(self.call_raw(cmd, args)))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def whole_ok(reply, size):
    """A 200 reply whose body is complete, checked without parsing it: the
    parse of 8 MiB in Python costs more than curl's whole request. One reply of
    each kind is parsed in full before the timed runs."""
    return (reply[:6] == b'{"id":' and b',"ok":{"status":200,"body":"' in bytes(reply[:64])
            and b'","truncated":false,"headers":[' in bytes(reply[-4096:]) and len(reply) > size)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ipc", default="build/release/bin/corvane-ipc")
    parser.add_argument("--small", type=int, default=1000)
    parser.add_argument("--large", type=int, default=20)
    args = parser.parse_args()
    section = Section("api_requests", title="API-session GETs through corvane-ipc over loopback TLS")
    tmp = tempfile.mkdtemp()
    try:
        server, cert = serve(tmp)
        base = f"https://127.0.0.1:{server.server_address[1]}/api/"
        with open(os.path.join(tmp, "corvane.toml"), "w") as f:
            f.write(f'[[api_session]]\nid = "bench"\nname = "Bench"\nvendor = "generic"\nkind = "generic"\n'
                    f'base_url = "{base}"\nauth = {{ scheme = "none" }}\n')
        open(os.path.join(tmp, "config.toml"), "w").close()
        env = dict(os.environ, CORVANE_INVENTORY=os.path.join(tmp, "corvane.toml"),
                   CORVANE_CONFIG=os.path.join(tmp, "config.toml"),
                   CORVANE_KNOWN_HOSTS=os.path.join(tmp, "known_hosts.toml"), HOME=tmp)
        ipc = Ipc(args.ipc, env)
        first = ipc.call("api_send_request", {"apiSessionId": "bench", "method": "GET", "path": "small"})
        assert "err" in first, first
        pending = ipc.call("api_pending_cert", {"id": "bench"})["ok"]
        assert ipc.call("api_trust_cert", {"id": "bench", "sha256Hex": pending}).get("ok", 1) is None

        def core(path, n):
            args = {"apiSessionId": "bench", "method": "GET", "path": path}
            size = len(LARGE) if path == "large" else 2
            first = ipc.call("api_send_request", args)
            assert first["ok"]["status"] == 200 and not first["ok"]["truncated"], first.get("err")
            assert len(first["ok"]["body"]) == size, len(first["ok"]["body"])
            start = time.perf_counter()
            for _ in range(n):
                reply = ipc.call_raw("api_send_request", args)
                assert whole_ok(reply, size), bytes(reply[:200])
            return time.perf_counter() - start

        def curl(path, n):
            config = os.path.join(tmp, "curl.cfg")
            with open(config, "w") as f:
                for _ in range(n):
                    f.write(f'url = "{base}{path}"\noutput = "/dev/null"\n')
            start = time.perf_counter()
            subprocess.run(["curl", "-s", "--cacert", cert, "-K", config], check=True)
            return time.perf_counter() - start

        Server.connections = 0
        core_small = core("small", args.small)
        core_connections = Server.connections
        core_large = core("large", args.large)
        ipc.close()
        Server.connections = 0
        curl_small = curl("small", args.small)
        curl_connections = Server.connections
        curl_large = curl("large", args.large)
        server.shutdown()

        print(f"API requests over loopback TLS; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        for label, ours, theirs in ((f"{args.small} small GETs", core_small, curl_small),
                                    (f"{args.large} GETs of 8 MiB", core_large, curl_large)):
            ratio = ours / theirs
            print(f"  {label:<18} corvane-ipc {ours:7.2f} s   curl -K {theirs:7.2f} s   ratio {ratio:4.2f} "
                  f"(target <= 2) {'ok' if ratio <= 2 else 'OVER'}")
        print(f"  TLS connections for the small GETs: corvane-ipc {core_connections} (target 1), "
              f"curl {curl_connections}")
        section.ratio(f"{args.small} small GETs, time", "one `curl -K` process", [core_small / curl_small],
                      target="at most 2×")
        section.ratio(f"{args.large} GETs of 8 MiB, time", "one `curl -K` process", [core_large / curl_large],
                      target="at most 2×")
        section.value("TLS connections for the small GETs", [core_connections], "", target="1")
        section.write()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
