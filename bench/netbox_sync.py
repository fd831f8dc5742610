#!/usr/bin/env python3
"""A NetBox preview of 10,000 devices (40 pages of 250) against an inventory
of 10,000 devices, half of them linked, beside curl fetching the same 40 URLs
in one invocation from the same fake NetBox.

    bench/netbox_sync.py [--ipc build/release/bin/corvane-ipc] [--devices 10000]

The fake (tests/peers/fake_netbox.py) serves over TLS on 127.0.0.1 with a
self-signed certificate, pinned in the session. One run of each; printed:
both wall times, their ratio against the target (at most 2x curl), and the
load average beside them, since the machine is shared."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import fake_netbox  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results import Section  # noqa: E402

TOKEN = "bench-token"
FIELDS = "id,name,status,primary_ip4,primary_ip6,platform,site,role,tags"


def inventory(base, sha256, count):
    parts = ['[auth.lab]\nusername = "netops"\nsecret = { backend = "prompt" }\n',
             f'[[api_session]]\nid = "nb"\nname = "NetBox"\nvendor = "netbox"\nkind = "generic"\n'
             f'base_url = "{base}"\nauth = {{ scheme = "api_key", header = "Authorization", value_prefix = "Token " }}\n'
             f'secret = {{ backend = "env", var = "NB_TOKEN" }}\npinned_cert_sha256 = "{sha256}"\n']
    for i in range(1, count + 1):
        # Every other device is linked to the NetBox device of its number; half of those drifted.
        link = f'netbox_id = "{i}"\n' if i % 2 == 0 else ""
        host = f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}" if i % 4 else f"192.0.2.{i % 256}"
        parts.append(f'[[device]]\nid = "inv-{i}"\nhost = "{host}"\nvendor = "cisco_ios"\nauth = "lab"\ngroup = "DC1"\n{link}')
    return "\n".join(parts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ipc", default="build/release/bin/corvane-ipc")
    parser.add_argument("--devices", type=int, default=10000)
    args = parser.parse_args()
    section = Section("netbox_sync", title=f"a NetBox preview of {args.devices} devices through corvane-ipc")
    tmp = tempfile.mkdtemp()
    netbox = None
    try:
        netbox = fake_netbox.FakeNetBox(tmp, TOKEN, fake_netbox.numbered(args.devices))
        with open(os.path.join(tmp, "corvane.toml"), "w") as f:
            f.write(inventory(netbox.base(), netbox.sha256, args.devices))
        open(os.path.join(tmp, "config.toml"), "w").close()
        env = dict(os.environ, CORVANE_INVENTORY=os.path.join(tmp, "corvane.toml"),
                   CORVANE_CONFIG=os.path.join(tmp, "config.toml"),
                   CORVANE_KNOWN_HOSTS=os.path.join(tmp, "known_hosts.toml"), HOME=tmp, NB_TOKEN=TOKEN)
        proc = subprocess.Popen([args.ipc], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, bufsize=1 << 20)

        def call(n, cmd, call_args):
            proc.stdin.write((json.dumps({"id": n, "cmd": cmd, "args": call_args}) + "\n").encode())
            proc.stdin.flush()
            while True:
                reply = json.loads(proc.stdout.readline())
                if reply.get("id") == n:
                    return reply

        # The inventory is loaded before the clock starts.
        assert "ok" in call(1, "list_devices", {})
        start = time.perf_counter()
        reply = call(2, "preview_netbox_sync", {"apiSessionId": "nb"})
        ours = time.perf_counter() - start
        proc.stdin.close()
        proc.wait()
        assert "ok" in reply, reply.get("err")
        pages = len(netbox.requests)
        preview = reply["ok"]

        config = os.path.join(tmp, "curl.cfg")
        with open(config, "w") as f:
            f.write(f'header = "Authorization: Token {TOKEN}"\n')
            for i in range(pages):
                f.write(f'url = "{netbox.base()}dcim/devices/?limit=250&offset={i * 250}&fields={FIELDS}'
                        f'&status=active"\noutput = "/dev/null"\n')
        cert = os.path.join(tmp, "netbox-cert.pem")
        start = time.perf_counter()
        subprocess.run(["curl", "-s", "--cacert", cert, "-K", config], check=True)
        theirs = time.perf_counter() - start

        ratio = ours / theirs
        print(f"NetBox preview over loopback TLS; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        print(f"  {preview['fetched']} fetched in {pages} pages: {len(preview['new'])} new, "
              f"{len(preview['changed'])} changed, {len(preview['stale'])} stale, {preview['unchanged']} unchanged")
        print(f"  preview_netbox_sync {ours:6.2f} s   curl -K {theirs:6.2f} s   ratio {ratio:4.2f} (target <= 2) "
              f"{'ok' if ratio <= 2 else 'OVER'}")
        section.ratio("preview_netbox_sync, time", f"one `curl -K` fetching the same {pages} pages", [ratio],
                      target="at most 2×")
        section.write()
    finally:
        if netbox:
            netbox.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
