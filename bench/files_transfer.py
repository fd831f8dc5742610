#!/usr/bin/env python3
"""File transfers through the core beside OpenSSH's sftp, on one loopback sshd.

    bench/files_transfer.py [--ipc build/release/bin/corvane-ipc] [--mib 64] [--files 1000] [--runs 3]
                            [--rtt-ms 20] [--rtt-files 100] [--ciphers aes128-gcm@openssh.com,...]

Starts sshd on 127.0.0.1 (a host key and a client key made for the run,
the one cipher it offers, OpenSSH's sftp-server), opens a file session in a
fresh corvane-ipc (files_connect, trusting the host key as the user does),
then times, interleaved with the same copies by `sftp -b` (64 requests of
255 KiB in flight): upload and download of one MIB MiB file in /dev/shm, and
of a folder of FILES small files. Each figure is the median of RUNS runs;
sftp's figures leave out the time and CPU of its log-in (a batch of `pwd`).
With --rtt-ms, the whole run is repeated (RTT_FILES small files) with that round trip added on the
loopback interface by netem, or by a delay proxy where netem is missing.
With --ciphers, the whole run is repeated for each cipher in turn (sshd
offering only that one; aes128-gcm@openssh.com when not given).
Everything runs in a network namespace of its own (unshare -n), so the delay
touches no other process on the machine.
Printed: MiB/s (files/s for the folder), CPU seconds of the copying process,
and the ratio against the target (at least 1.2x sftp's throughput). The
machine is shared, so the figures are read, not asserted."""

import argparse
import hashlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results import Section  # noqa: E402

SFTP_SERVER = "/usr/lib/openssh/sftp-server"
DEFAULT_CIPHER = "aes128-gcm@openssh.com"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sshd(tmp, cipher):
    if not os.path.exists(f"{tmp}/host_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{tmp}/host_key"], check=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{tmp}/id"], check=True)
        shutil.copy(f"{tmp}/id.pub", f"{tmp}/authorized_keys")
    port = free_port()
    with open(f"{tmp}/sshd_config", "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {tmp}/host_key\nPidFile none\nUsePAM no\n"
                f"StrictModes no\nPermitRootLogin yes\nAuthorizedKeysFile {tmp}/authorized_keys\n"
                f"PasswordAuthentication no\nPubkeyAuthentication yes\nLogLevel ERROR\n"
                f"Ciphers {cipher}\nSubsystem sftp {SFTP_SERVER}\n")
    os.makedirs("/run/sshd", exist_ok=True)
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", f"{tmp}/sshd_config"])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("sshd did not start")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Ipc:
    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                     bufsize=1 << 20)
        self.next = 0
        self.lock = threading.Condition()
        self.replies = {}
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            with self.lock:
                if "event" in msg:
                    self.events.append(msg)
                else:
                    self.replies[msg.get("id")] = msg
                self.lock.notify_all()

    def call(self, cmd, args, on_event=None):
        self.next += 1
        key = self.next
        self.proc.stdin.write((json.dumps({"id": key, "cmd": cmd, "args": args}) + "\n").encode())
        self.proc.stdin.flush()
        seen = 0
        with self.lock:
            while key not in self.replies:
                for e in self.events[seen:]:
                    if on_event:
                        on_event(e)
                seen = len(self.events)
                self.lock.wait(0.05)
            return self.replies.pop(key)

    def wait_final(self, transfer_id):
        with self.lock:
            while True:
                for e in self.events:
                    p = e.get("payload") or {}
                    if e["event"] == "files:transfer:update" and p.get("id") == transfer_id and \
                            p.get("state") in ("done", "error", "cancelled"):
                        self.events = [x for x in self.events if x is not e]
                        return p
                self.lock.wait(0.05)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def make_tree(root, files):
    os.makedirs(root)
    for i in range(files):
        with open(f"{root}/f{i:04}", "wb") as f:
            f.write(os.urandom(1024 + i % 4096))


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def session(args, tmp, port):
    with open(f"{tmp}/corvane.toml", "w") as f:
        f.write(f'[[device]]\nid = "bench"\nhost = "127.0.0.1"\nport = {port}\nvendor = "linux"\nauth = "lab"\n\n'
                f'[auth.lab]\nusername = "root"\nsecret = {{ backend = "ssh_key", path = "{tmp}/id" }}\n')
    open(f"{tmp}/config.toml", "w").close()
    os.makedirs(f"{tmp}/home", exist_ok=True)
    env = dict(os.environ, CORVANE_INVENTORY=f"{tmp}/corvane.toml", CORVANE_CONFIG=f"{tmp}/config.toml",
               CORVANE_KNOWN_HOSTS=f"{tmp}/known_hosts.toml", HOME=f"{tmp}/home")
    ipc = Ipc(args.ipc, env)

    def trust(e):
        if e["event"] == "host-key:confirm":
            p = e["payload"]
            threading.Thread(target=ipc.call, args=("verify_host_key", {"args": {
                "host": p["host"], "port": p["port"], "trust": True, "fingerprint": p["fingerprint"]}}),
                daemon=True).start()

    reply = ipc.call("files_connect", {"deviceId": "bench"}, on_event=trust)
    if "ok" not in reply:
        raise RuntimeError(f"files_connect: {reply.get('err')}")
    return ipc, reply["ok"]["session_id"]


def run_core(ipc, sid, direction, source, dest):
    before = cpu_seconds(ipc.proc.pid)
    start = time.perf_counter()
    queued = ipc.call("files_enqueue", {"args": {"session_id": sid, "direction": direction,
                                                 "items": [{"source_path": source, "dest_dir": dest}],
                                                 "policy": "overwrite"}})
    final = ipc.wait_final(queued["ok"][0]["id"])
    took = time.perf_counter() - start
    if final["state"] != "done":
        raise RuntimeError(f"{direction} {source}: {final}")
    return took, cpu_seconds(ipc.proc.pid) - before


def run_sftp(tmp, port, batch, cipher):
    with open(f"{tmp}/batch", "w") as f:
        f.write(batch)
    before = os.times()
    start = time.perf_counter()
    subprocess.run(["sftp", "-q", "-b", f"{tmp}/batch", "-R", "64", "-B", "261120", "-P", str(port),
                    "-i", f"{tmp}/id", "-c", cipher, "-o", "StrictHostKeyChecking=no",
                    "-o", f"UserKnownHostsFile={tmp}/sftp_known_hosts", "root@127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL)
    took = time.perf_counter() - start
    after = os.times()
    return took, (after.children_user - before.children_user) + (after.children_system - before.children_system)


def measure(args, tmp, port, label, section, cipher):
    data = tempfile.mkdtemp(dir="/dev/shm", prefix="corvane-bench-")
    try:
        ipc, sid = session(args, tmp, port)
        with open(f"{data}/blob", "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
        make_tree(f"{data}/tree", args.files)
        want = digest(f"{data}/blob")
        rows = {}
        logins = []

        def fresh(*names):
            for n in names:
                p = f"{data}/{n}"
                shutil.rmtree(p, ignore_errors=True)
                os.makedirs(p)

        for _ in range(args.runs):
            # Interleaved: each copy by the core is followed by the same copy by sftp.
            fresh("up", "down", "sftp_up", "sftp_down")
            cases = [
                ("file up", lambda: run_core(ipc, sid, "upload", f"{data}/blob", f"{data}/up"),
                 lambda: run_sftp(tmp, port, f"put {data}/blob {data}/sftp_up/blob\n", cipher)),
                ("file down", lambda: run_core(ipc, sid, "download", f"{data}/blob", f"{data}/down"),
                 lambda: run_sftp(tmp, port, f"get {data}/blob {data}/sftp_down/blob\n", cipher)),
                ("tree up", lambda: run_core(ipc, sid, "upload", f"{data}/tree", f"{data}/up"),
                 lambda: run_sftp(tmp, port, f"put -r {data}/tree {data}/sftp_up/tree\n", cipher)),
                ("tree down", lambda: run_core(ipc, sid, "download", f"{data}/tree", f"{data}/down"),
                 lambda: run_sftp(tmp, port, f"get -r {data}/tree {data}/sftp_down/tree\n", cipher)),
            ]
            # sftp logs in for every batch; the core's session is open already.
            logins.append(run_sftp(tmp, port, "pwd\n", cipher))
            for name, ours, theirs in cases:
                rows.setdefault(name, ([], []))
                rows[name][0].append(ours())
                rows[name][1].append(theirs())
            for d in ("up", "down", "sftp_up", "sftp_down"):
                if digest(f"{data}/{d}/blob") != want or len(os.listdir(f"{data}/{d}/tree")) != args.files:
                    raise RuntimeError(f"{d}: the copy differs from its source")
        ipc.call("files_disconnect", {"sessionId": sid})
        ipc.close()
    finally:
        shutil.rmtree(data, ignore_errors=True)

    # The log-in is taken off as the median of its own runs, not run by run:
    # on a loaded machine one slow log-in left a copy of almost no time.
    login_t = statistics.median(t for t, _ in logins)
    login_c = statistics.median(c for _, c in logins)
    print(f"  {label} (sftp log-in {login_t * 1000:.0f} ms taken off)")
    for name, (ours, theirs) in rows.items():
        amount, unit = (args.mib, "MiB/s") if name.startswith("file") else (args.files, "files/s")
        o_t, o_c = statistics.median(t for t, _ in ours), statistics.median(c for _, c in ours)
        s_t = max(statistics.median(t for t, _ in theirs) - login_t, 1e-3)
        s_c = max(statistics.median(c for _, c in theirs) - login_c, 0.0)
        ratio = s_t / o_t
        print(f"    {name:<10} corvane-ipc {amount / o_t:8.1f} {unit:<7} cpu {o_c:5.2f} s   "
              f"sftp -b {amount / s_t:8.1f} {unit:<7} cpu {s_c:5.2f} s   "
              f"ratio {ratio:4.2f} (target >= 1.2) {'ok' if ratio >= 1.2 else 'UNDER'}")
        what = "MiB/s" if name.startswith("file") else "files/s"
        section.ratio(f"{name}, {what}; {label}", "`sftp -b`, its log-in taken off",
                      [max(t - login_t, 1e-3) / o for (o, _), (t, _) in zip(ours, theirs)], target="at least 1.2×",
                      better="higher")


class DelayProxy:
    """Forwards 127.0.0.1:port to the target, holding every chunk for `delay` seconds each way."""

    def __init__(self, target_port, delay):
        self.target_port, self.delay = target_port, delay
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(("127.0.0.1", self.target_port))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._pipe(client, server)
            self._pipe(server, client)

    def _pipe(self, src, dst):
        held = []
        ready = threading.Condition()

        def reader():
            while True:
                try:
                    data = src.recv(1 << 20)
                except OSError:
                    data = b""
                with ready:
                    held.append((time.monotonic() + self.delay, data))
                    ready.notify()
                if not data:
                    return

        def writer():
            while True:
                with ready:
                    while not held:
                        ready.wait()
                    due, data = held.pop(0)
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    if not data:
                        dst.shutdown(socket.SHUT_WR)
                        return
                    dst.sendall(data)
                except OSError:
                    return

        threading.Thread(target=reader, daemon=True).start()
        threading.Thread(target=writer, daemon=True).start()


def netem(delay_ms):
    args = ["tc", "qdisc", "replace", "dev", "lo", "root", "netem", "delay", f"{delay_ms}ms"] if delay_ms \
        else ["tc", "qdisc", "del", "dev", "lo", "root"]
    return subprocess.run(args, capture_output=True, text=True)


def run_cipher(args, section, cipher, prefix):
    tmp = tempfile.mkdtemp()
    sshd = None
    try:
        sshd, port = start_sshd(tmp, cipher)
        print(f"File transfers over loopback sshd ({cipher}), median of {args.runs}; "
              f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        measure(args, tmp, port, f"{prefix}{args.mib} MiB file and {args.files} small files, no added delay", section,
                cipher)
        if args.rtt_ms:
            args = argparse.Namespace(**{**vars(args), "files": args.rtt_files})
            added = netem(args.rtt_ms // 2) if args.in_namespace else None
            if added and added.returncode == 0:
                try:
                    measure(args, tmp, port, f"{prefix}{args.mib} MiB file and {args.files} small files, "
                            f"{args.rtt_ms} ms round trip (netem on lo)", section, cipher)
                finally:
                    netem(0)
            else:
                # No netem here: a proxy that holds each chunk half the round trip each way.
                proxy = DelayProxy(port, args.rtt_ms / 2000)
                measure(args, tmp, proxy.port, f"{prefix}{args.mib} MiB file and {args.files} small files, "
                        f"{args.rtt_ms} ms round trip (a delay proxy)", section, cipher)
    finally:
        if sshd:
            sshd.terminate()
            sshd.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ipc", default="build/release/bin/corvane-ipc")
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rtt-ms", type=int, default=20)
    # Each small file costs a few round trips on either side: fewer of them at the added delay.
    parser.add_argument("--rtt-files", type=int, default=100)
    parser.add_argument("--ciphers", default=DEFAULT_CIPHER,
                        help="comma-separated; the whole run is repeated for each, sshd offering only it")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.ipc = os.path.abspath(args.ipc)

    if not args.in_namespace:
        # A loopback of our own: the delay below must not slow anyone else.
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
            inner = ["unshare", "-n", sys.executable, os.path.abspath(__file__), "--in-namespace"] + sys.argv[1:]
            return subprocess.run(inner).returncode
        print("(no network namespace of its own here: the delayed row is left out)")
        args.rtt_ms = 0
    else:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    section = Section("files_transfer", title="SFTP copies through corvane-ipc beside `sftp -b` on one loopback sshd")
    ciphers = args.ciphers.split(",")
    for cipher in ciphers:
        run_cipher(args, section, cipher, f"{cipher}, " if ciphers != [DEFAULT_CIPHER] else "")
    section.write()
    return 0


if __name__ == "__main__":
    sys.exit(main())
