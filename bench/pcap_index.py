#!/usr/bin/env python3
"""Capture indexing speed and memory beside tshark, on the same file in the same run.

    bench/pcap_index.py [BUILD] [--dump TOOL] [--packets 500000] [--seed 7] [--runs 3] [--keep FILE]

BUILD is the release build folder (default build/release); the tool timed is
its bin/corvane-pcap-dump unless --dump names another.

Writes a seeded capture of mixed traffic (TCP conversations with data,
acknowledgments and retransmissions, DNS over UDP, TLS client hellos, HTTP
requests, ICMP, ARP, a few VLAN tags), then times `corvane-pcap-dump --index`
(one pass: every packet dissected, the conversation table, talkers and the
application statistics) and `tshark -r FILE -T fields -e frame.number`, the
lightest full read tshark offers. The machine is shared, so both run in the
same session, alternately, and the figure is their ratio (target: at least
20 times tshark's packets per second), by the wall clock and by CPU time; the
load average is printed beside it.
"""

import argparse
import os
import random
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results import Section  # noqa: E402


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(src, dst, proto, payload):
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0x4000, 64, proto, 0, src, dst)
    head = head[:10] + struct.pack("!H", checksum(head)) + head[12:]
    return head + payload


def ether(payload, kind=0x0800, vlan=None):
    head = b"\x00\x1b\x21\x0a\x0b\x0c\x00\x1b\x21\x0d\x0e\x0f"
    if vlan is not None:
        head += struct.pack("!HH", 0x8100, vlan)
    return head + struct.pack("!H", kind) + payload


def tcp(sport, dport, seq, ack, flags, payload=b""):
    return struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 0x50, flags, 65535, 0, 0) + payload


def udp(sport, dport, payload):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def dns_query(qid, name):
    body = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + body + b"\x00\x01\x00\x01"


def client_hello(sni):
    name = sni.encode()
    ext = struct.pack("!HHHBH", 0, len(name) + 5, len(name) + 3, 0, len(name)) + name
    hello = b"\x03\x03" + b"\x11" * 32 + b"\x00" + b"\x00\x02\x13\x01" + b"\x01\x00" + struct.pack("!H", len(ext)) + ext
    hs = b"\x01" + struct.pack("!I", len(hello))[1:] + hello
    return b"\x16\x03\x01" + struct.pack("!H", len(hs)) + hs


def write_capture(path, packets, seed):
    rng = random.Random(seed)
    hosts = [bytes([10, 0, i // 250, i % 250 + 1]) for i in range(400)]
    servers = [bytes([192, 0, 2, i + 1]) for i in range(40)]
    flows = []
    ts = 1_700_000_000_000_000
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        for n in range(packets):
            ts += rng.randint(1, 400)
            r = rng.random()
            if r < 0.62:
                if not flows or rng.random() < 0.01:
                    flows.append([rng.choice(hosts), rng.choice(servers), rng.randint(1024, 65000),
                                  rng.choice((443, 80, 22, 8443)), rng.randint(0, 2**32 - 1), rng.randint(0, 2**32 - 1)])
                    if len(flows) > 3000:
                        flows.pop(0)
                f = flows[rng.randrange(len(flows))]
                if rng.random() < 0.5:
                    size = rng.choice((0, 100, 512, 1400))
                    seq = f[4] if rng.random() > 0.02 else (f[4] - size) & 0xFFFFFFFF
                    frame = ether(ipv4(f[0], f[1], 6, tcp(f[2], f[3], seq, f[5], 0x18, b"d" * size)))
                    f[4] = (f[4] + size) & 0xFFFFFFFF
                else:
                    size = rng.choice((0, 0, 1200))
                    frame = ether(ipv4(f[1], f[0], 6, tcp(f[3], f[2], f[5], f[4], 0x10, b"s" * size)))
                    f[5] = (f[5] + size) & 0xFFFFFFFF
            elif r < 0.78:
                q = dns_query(rng.randrange(65536), "host%d.example.com" % rng.randrange(5000))
                frame = ether(ipv4(rng.choice(hosts), servers[0], 17, udp(rng.randint(1024, 65000), 53, q)))
            elif r < 0.84:
                frame = ether(ipv4(rng.choice(hosts), rng.choice(servers), 6,
                                   tcp(rng.randint(1024, 65000), 443, 1, 1, 0x18, client_hello("api%d.example.net" % rng.randrange(300)))))
            elif r < 0.88:
                req = ("GET /item/%d HTTP/1.1\r\nHost: shop%d.example\r\nUser-Agent: bench\r\n\r\n" % (n, rng.randrange(50))).encode()
                frame = ether(ipv4(rng.choice(hosts), rng.choice(servers), 6, tcp(rng.randint(1024, 65000), 80, 1, 1, 0x18, req)))
            elif r < 0.93:
                frame = ether(ipv4(rng.choice(hosts), rng.choice(servers), 1, b"\x08\x00\x00\x00\x00\x01" + struct.pack("!H", n & 0xFFFF) + b"p" * 56))
            elif r < 0.97:
                frame = ether(ipv4(rng.choice(hosts), rng.choice(hosts), 17, udp(5000, 5001, b"u" * rng.randint(20, 900))), vlan=rng.randint(1, 4000))
            else:
                arp = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, b"\x00\x1b\x21\x0a\x0b\x0c", rng.choice(hosts), b"\0" * 6, rng.choice(hosts))
                frame = ether(arp, 0x0806)
            out.write(struct.pack("<IIII", ts // 1_000_000, ts % 1_000_000, len(frame), len(frame)) + frame)


def peak_rss_of(cmd):
    out = subprocess.run(["/usr/bin/env", "python3", "-c",
                          "import resource,subprocess,sys;subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,"
                          "stderr=subprocess.DEVNULL,check=True);print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"]
                         + cmd, stdout=subprocess.PIPE, check=True)
    return int(out.stdout.strip())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build/release", help="the release build folder")
    ap.add_argument("--dump", help="the dump tool (default: BUILD/bin/corvane-pcap-dump)")
    ap.add_argument("--packets", type=int, default=500_000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep")
    args = ap.parse_args()
    args.dump = args.dump or os.path.join(args.build, "bin", "corvane-pcap-dump")
    if not os.access(args.dump, os.X_OK):
        sys.exit("%s: not found; build the release preset first" % args.dump)
    if shutil.which("tshark") is None:
        sys.exit("tshark: not found; run scripts/setup.sh")

    section = Section("pcap_index", title=f"indexing a seeded {args.packets}-packet capture beside tshark")
    folder = tempfile.mkdtemp(prefix="corvane-bench-")
    path = args.keep or os.path.join(folder, "mixed.pcap")
    if not os.path.exists(path):
        write_capture(path, args.packets, args.seed)
    size_mb = os.path.getsize(path) / 1e6
    print("capture: %d packets, %.1f MB, seed %d" % (args.packets, size_mb, args.seed))

    def cpu():
        r = resource.getrusage(resource.RUSAGE_CHILDREN)
        return r.ru_utime + r.ru_stime

    ours, theirs = [], []
    for _ in range(args.runs):
        start, used = time.monotonic(), cpu()
        out = subprocess.run([args.dump, "--index", path], stdout=subprocess.PIPE, check=True).stdout
        ours.append((time.monotonic() - start, cpu() - used, out))
        start, used = time.monotonic(), cpu()
        counted = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "frame.number"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout.count(b"\n")
        theirs.append((time.monotonic() - start, cpu() - used))
        if counted != args.packets:
            sys.exit("tshark read %d packets, expected %d" % (counted, args.packets))

    import json
    report = json.loads(ours[0][2])
    if report["packets"] != args.packets:
        sys.exit("indexed %d packets, expected %d" % (report["packets"], args.packets))
    best_ours = min(w for w, _, _ in ours)
    best_theirs = min(w for w, _ in theirs)
    our_cpu = min(c for _, c, _ in ours)
    their_cpu = min(c for _, c in theirs)
    our_rate = args.packets / best_ours
    their_rate = args.packets / best_theirs
    tshark_rss = peak_rss_of(["tshark", "-r", path, "-T", "fields", "-e", "frame.number"])
    print("load average: %.2f %.2f %.2f on %d cores" % (*os.getloadavg(), os.cpu_count()))
    print("corvane index: %.2f s wall, %.2f s CPU (best of %d), %.0f packets/s, peak RSS %d kB"
          % (best_ours, our_cpu, args.runs, our_rate, report["peak_rss_kb"]))
    print("tshark fields: %.2f s wall, %.2f s CPU (best of %d), %.0f packets/s, peak RSS %d kB"
          % (best_theirs, their_cpu, args.runs, their_rate, tshark_rss))
    # On a busy machine the wall clock mostly measures the others: the CPU ratio is printed beside it.
    ratio = our_rate / their_rate
    print("ratio: %.1fx tshark's packets per second by the wall clock, %.1fx by CPU time (target: at least 20x) -> %s"
          % (ratio, their_cpu / our_cpu, "met" if ratio >= 20 else "NOT met"))
    section.ratio("packets per second, wall clock", "`tshark -T fields -e frame.number`",
                  [t[0] / o[0] for o, t in zip(ours, theirs)], target="at least 20×", better="higher")
    section.ratio("packets per second, CPU time", "`tshark -T fields -e frame.number`",
                  [t[1] / o[1] for o, t in zip(ours, theirs)], target="at least 20×", better="higher")
    section.ratio("peak resident memory", "the same tshark", [report["peak_rss_kb"] / tshark_rss])
    section.write()
    if not args.keep:
        os.remove(path)
        os.rmdir(folder)


if __name__ == "__main__":
    main()
