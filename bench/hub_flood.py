#!/usr/bin/env python3
"""Fifty SSH sessions flooding the terminal hub, as the interface meets them.

    bench/hub_flood.py [--binary build/bin/corvane-ipc] [--sessions 50] [--seconds 60]

Starts OpenSSH's sshd on a loopback port (a shell without the login profile)
and build/bin/corvane-ipc over an inventory of SESSIONS devices on it, opens
every session, runs `yes` in all of them but one and `seq` in the watched one,
and reads the event stream for SECONDS. It prints, once a second, the resident
memory of corvane-ipc, and at the end:
  - the peak resident memory and its growth over the second half of the run:
    with every scrollback ring at most 4 MiB and each session's reader held
    while its output waits to be read, the hub's memory must level off, not
    grow with the time run (the sanitizer build's quarantine of freed memory
    is kept at 64 MiB here, unless ASAN_OPTIONS says otherwise, so that it
    does not read as the hub's own);
  - for the watched session: the numbers that arrived in order, and the first
    gap if any (a lost output event shows as a gap in the sequence).
The machine is shared, so the figures are read, not asserted: the exit status
is 0 when the watched stream had no gap, memory stayed under --rss-limit-mib and
grew by less than --growth-limit-mib over the second half."""

import argparse
import base64
import json
import os
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def b64decode(text):
    return base64.b64decode(text + "=" * (-len(text) % 4))


def start_sshd(folder):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{folder}/host_key"], check=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{folder}/id"], check=True)
    shutil.copy(f"{folder}/id.pub", f"{folder}/authorized_keys")
    # root's account must not read as locked to sshd: a private /etc/shadow.
    with open("/etc/shadow") as f:
        lines = [("root:*:" + l.split(":", 2)[2]) if l.startswith("root:") else l for l in f]
    with open(f"{folder}/shadow", "w") as f:
        f.writelines(lines)
    port = free_port()
    with open(f"{folder}/sshd_config", "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {folder}/host_key\nPidFile none\nUsePAM no\n"
                f"StrictModes no\nPermitRootLogin yes\nAuthorizedKeysFile {folder}/authorized_keys\n"
                "PubkeyAuthentication yes\nLogLevel ERROR\nMaxStartups 200\nMaxSessions 200\n"
                "ForceCommand exec /bin/sh -i\nSetEnv SHLVL=1\n")
    child = subprocess.Popen(["unshare", "-m", "sh", "-c",
                              f"mount --bind {folder}/shadow /etc/shadow && exec /usr/sbin/sshd "
                              f"-f {folder}/sshd_config -D -e"], stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return child, port
        except OSError:
            time.sleep(0.05)
    child.kill()
    raise SystemExit("sshd did not start")


class Driver:
    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.buffer = b""
        self.replies = {}
        self.next_id = 0
        self.on_event = lambda name, payload: None

    def send(self, cmd, args):
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n"
        self.proc.stdin.write(line.encode())
        return self.next_id

    def pump(self, timeout):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        if not sel.select(timeout):
            return
        data = os.read(self.proc.stdout.fileno(), 1 << 20)
        if not data:
            raise SystemExit("corvane-ipc ended")
        self.buffer += data
        *lines, self.buffer = self.buffer.split(b"\n")
        for raw in lines:
            msg = json.loads(raw)
            if "event" in msg:
                self.on_event(msg["event"], msg["payload"])
            elif "id" in msg:
                self.replies[msg["id"]] = msg

    def call(self, cmd, args, limit=60):
        ident = self.send(cmd, args)
        deadline = time.monotonic() + limit
        while ident not in self.replies:
            if time.monotonic() > deadline:
                raise SystemExit(f"no reply to {cmd}")
            self.pump(0.1)
        reply = self.replies.pop(ident)
        if "err" in reply:
            raise SystemExit(f"{cmd}: {reply['err']}")
        return reply["ok"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/bin/corvane-ipc")
    parser.add_argument("--sessions", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rss-limit-mib", type=float, default=1024)
    parser.add_argument("--growth-limit-mib", type=float, default=64)
    opts = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="hub-flood-")
    sshd, port = start_sshd(folder)
    try:
        with open(f"{folder}/corvane.toml", "w") as f:
            for i in range(opts.sessions):
                f.write(f'[[device]]\nid = "d{i}"\nhost = "127.0.0.1"\nport = {port}\nvendor = "linux"\n'
                        'auth = "lab"\n\n')
            f.write(f'[auth.lab]\nusername = "root"\nsecret = {{ backend = "ssh_key", path = "{folder}/id" }}\n')
        env = dict(os.environ, CORVANE_INVENTORY=f"{folder}/corvane.toml",
                   CORVANE_KNOWN_HOSTS=f"{folder}/known_hosts.toml", CORVANE_CONFIG=f"{folder}/config.toml",
                   HOME=f"{folder}/home")
        env.setdefault("ASAN_OPTIONS", "quarantine_size_mb=64")
        driver = Driver(opts.binary, env)

        def trust(name, payload):
            if name == "host-key:confirm":
                driver.send("verify_host_key", {"args": {"host": payload["host"], "port": payload["port"],
                                                         "trust": True, "fingerprint": payload["fingerprint"]}})
        driver.on_event = trust
        sessions = [driver.call("connect_device", {"deviceId": f"d{i}"}) for i in range(opts.sessions)]
        watched = sessions[0]

        state = {"events": 0, "bytes": 0, "watched": b"", "next": 1, "gap": None}

        def count(name, payload):
            state["events"] += 1
            if name == f"pty:{watched}:output":
                state["watched"] += b64decode(payload["data_b64"])
                *lines, state["watched"] = state["watched"].split(b"\n")
                for line in lines:
                    text = line.strip(b"\r")
                    if not text.isdigit():
                        continue
                    if int(text) != state["next"] and state["gap"] is None:
                        state["gap"] = (state["next"], int(text))
                    state["next"] = int(text) + 1
            elif name.endswith(":output"):
                state["bytes"] += len(payload["data_b64"]) * 3 // 4
        driver.on_event = count

        for s in sessions[1:]:
            driver.send("send_input", {"sessionId": s, "dataB64": base64.b64encode(b"yes\n").decode().rstrip("=")})
        driver.send("send_input", {"sessionId": watched,
                                   "dataB64": base64.b64encode(b"seq 1 1000000000\n").decode().rstrip("=")})
        start = time.monotonic()
        peak = 0.0
        samples = []
        next_report = start + 1
        while time.monotonic() - start < opts.seconds:
            driver.pump(0.05)
            if time.monotonic() >= next_report:
                rss = rss_mib(driver.proc.pid)
                peak = max(peak, rss)
                samples.append(rss)
                print(f"{time.monotonic() - start:5.0f} s  rss {rss:7.1f} MiB  events {state['events']}  "
                      f"watched at {state['next'] - 1}", flush=True)
                next_report += 1
        half = samples[len(samples) // 2:] or [0.0]
        growth = max(half) - half[0]
        print(f"sessions {opts.sessions}, {opts.seconds:.0f} s: peak rss {peak:.1f} MiB, "
              f"growth over the second half {growth:.1f} MiB, "
              f"{state['bytes'] / 2**20:.0f} MiB of yes output delivered, "
              f"watched session {state['next'] - 1} numbers in order"
              + (f", first gap: expected {state['gap'][0]} got {state['gap'][1]}" if state["gap"] else ", no gap"))
        driver.proc.stdin.close()
        driver.proc.kill()
        driver.proc.wait()
        ok = state["gap"] is None and peak < opts.rss_limit_mib and growth < opts.growth_limit_mib
        return 0 if ok else 1
    finally:
        sshd.kill()
        sshd.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
