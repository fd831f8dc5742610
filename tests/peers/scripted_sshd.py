#!/usr/bin/python3
"""A scripted SSH server for tests, for what OpenSSH's sshd cannot be made to do
on demand. Usage: scripted_sshd.py PORT SCENARIO [ARGS...]

Scenarios:
  kbi ROUNDS PROMPTS      keyboard-interactive only: ROUNDS rounds of PROMPTS
                          prompts; answers must be "a<i>" for prompt i; then success.
                          ROUNDS "forever" never gives a verdict.
  fallback PASSWORD PROMPT  password refused, then one keyboard-interactive round
                          with PROMPT (echo off), accepted when answered with PASSWORD.
  disconnect CODE TEXT    sends SSH_MSG_DISCONNECT with CODE and TEXT right after
                          the client's key-exchange init (before any key exchange).
  open-channels FILE      keyboard-interactive with no prompts; then, once the
                          client opens a session channel, opens session, x11,
                          forwarded-tcpip and agent channels towards the client
                          and writes each outcome ("<kind> refused <code>" or
                          "<kind> accepted") to FILE.
  silent SECONDS          takes the connection and says nothing; closes it after
                          SECONDS ("forever": never).
  garbage TEXT            answers with TEXT and a line feed instead of an SSH
                          banner, then says nothing more.
  rsa-no-sig-algs         public key only (any key that signs), and no
                          server-sig-algs extension; a shell channel that shows
                          a prompt.
"""

import socket
import struct
import sys
import threading
import time

import paramiko

PORT = int(sys.argv[1])
SCENARIO = sys.argv[2]
ARGS = sys.argv[3:]


def packet(payload: bytes) -> bytes:
    # Unencrypted binary packet: padding to a multiple of 8, at least 4 bytes.
    pad = 8 - ((len(payload) + 5) % 8)
    if pad < 4:
        pad += 8
    return struct.pack(">IB", len(payload) + pad + 1, pad) + payload + b"\0" * pad


def ssh_string(b: bytes) -> bytes:
    return struct.pack(">I", len(b)) + b


def serve_disconnect(conn: socket.socket) -> None:
    conn.sendall(b"SSH-2.0-ScriptedServer\r\n")
    data = b""
    while b"\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
    rest = data.split(b"\n", 1)[1]
    # Read the client's KEXINIT packet.
    while len(rest) < 4:
        rest += conn.recv(4096)
    length = struct.unpack(">I", rest[:4])[0]
    while len(rest) < 4 + length:
        chunk = conn.recv(65536)
        if not chunk:
            return
        rest += chunk
    code = int(ARGS[0])
    text = ARGS[1].encode("utf-8", "surrogateescape").decode("unicode_escape").encode("latin-1")
    conn.sendall(packet(bytes([1]) + struct.pack(">I", code) + ssh_string(text) + ssh_string(b"")))
    try:
        conn.recv(4096)
    except OSError:
        pass


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.round = 0

    def get_allowed_auths(self, username):
        if SCENARIO == "fallback":
            return "password,keyboard-interactive"
        if SCENARIO == "rsa-no-sig-algs":
            return "publickey"
        return "keyboard-interactive"

    def check_auth_publickey(self, username, key):
        # Called once more with the signature verified; both are welcome.
        return paramiko.AUTH_SUCCESSFUL if SCENARIO == "rsa-no-sig-algs" else paramiko.AUTH_FAILED

    def check_channel_pty_request(self, channel, term, width, height, pixelwidth, pixelheight, modes):
        return SCENARIO == "rsa-no-sig-algs"

    def check_channel_shell_request(self, channel):
        return SCENARIO == "rsa-no-sig-algs"

    def check_auth_password(self, username, password):
        return paramiko.AUTH_FAILED

    def query(self):
        if SCENARIO == "fallback":
            return paramiko.InteractiveQuery("", "", (ARGS[1], False))
        if SCENARIO == "open-channels":
            return paramiko.InteractiveQuery("", "")
        count = int(ARGS[1])
        prompts = [("Field %d: " % i, i % 2 == 1) for i in range(count)]
        return paramiko.InteractiveQuery("round %d" % self.round, "answer\tthem\r\n", *prompts)

    def check_auth_interactive(self, username, submethods):
        self.round = 1
        return self.query()

    def check_auth_interactive_response(self, responses):
        if SCENARIO == "fallback":
            return paramiko.AUTH_SUCCESSFUL if list(responses) == [ARGS[0]] else paramiko.AUTH_FAILED
        if SCENARIO == "open-channels":
            return paramiko.AUTH_SUCCESSFUL
        if list(responses) != ["a%d" % i for i in range(len(responses))]:
            return paramiko.AUTH_FAILED
        if ARGS[0] != "forever" and self.round >= int(ARGS[0]):
            return paramiko.AUTH_SUCCESSFUL
        self.round += 1
        return self.query()

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED


HOST_KEY = None


def serve(conn: socket.socket) -> None:
    if SCENARIO == "disconnect":
        serve_disconnect(conn)
        conn.close()
        return
    if SCENARIO in ("silent", "garbage"):
        if SCENARIO == "garbage":
            conn.sendall(ARGS[0].encode() + b"\n")
        time.sleep(10**6 if SCENARIO == "garbage" or ARGS[0] == "forever" else float(ARGS[0]))
        conn.close()
        return
    transport = paramiko.Transport(conn, server_sig_algs=SCENARIO != "rsa-no-sig-algs")
    transport.add_server_key(HOST_KEY)
    try:
        transport.start_server(server=Server())
        channel = transport.accept(30)
        if SCENARIO == "open-channels" and channel is not None:
            outcomes = []
            attempts = [
                ("session", lambda: transport.open_channel("session")),
                ("x11", lambda: transport.open_x11_channel(("127.0.0.1", 6000))),
                ("forwarded-tcpip", lambda: transport.open_forwarded_tcpip_channel(("127.0.0.1", 1), ("127.0.0.1", 2))),
                ("auth-agent", lambda: transport.open_forward_agent_channel()),
            ]
            for kind, attempt in attempts:
                try:
                    attempt().close()
                    outcomes.append(kind + " accepted")
                except paramiko.ChannelException as e:
                    outcomes.append("%s refused %d" % (kind, e.code))
                except Exception as e:
                    outcomes.append("%s error %s" % (kind, e))
            with open(ARGS[0] + ".tmp", "w") as f:
                f.write("\n".join(outcomes) + "\n")
            import os
            os.rename(ARGS[0] + ".tmp", ARGS[0])
        if SCENARIO == "rsa-no-sig-algs" and channel is not None:
            channel.send(b"$ ")
        elif channel is not None:
            channel.close()
        while transport.is_active():
            transport.join(1)
    except Exception:
        pass
    finally:
        transport.close()


def main() -> None:
    global HOST_KEY
    if SCENARIO not in ("disconnect", "silent", "garbage"):
        HOST_KEY = paramiko.RSAKey.generate(2048)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", PORT))
    listener.listen(16)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
