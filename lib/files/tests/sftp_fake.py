#!/usr/bin/env python3
"""A small SFTP version 3 server on standard input and output, for the cases
OpenSSH's sftp-server never shows: short reads, a failing Nth write or read, a
refused time stamp or close, listings in a chosen order with missing
attributes, tiny limits and an oversized packet. Files are the real files
under the paths asked for."""

import argparse
import json
import os
import struct
import sys
import time

p = argparse.ArgumentParser()
p.add_argument("--short-reads", action="store_true", help="answer each read with one byte less than asked for")
p.add_argument("--fail-write", type=int, default=0, help="fail the Nth write with a Failure status")
p.add_argument("--fail-read", type=int, default=0, help="fail the Nth read with a Failure status")
p.add_argument("--fail-setstat", action="store_true", help="refuse every time stamp, by path or by handle")
p.add_argument("--fail-close", action="store_true", help="refuse the close of a file opened for writing")
p.add_argument("--limits", default="", help="max packet,read,write lengths to advertise")
p.add_argument("--names", default="", help="JSON list of names every folder lists, in this order, without attributes")
p.add_argument("--lying-count", action="store_true", help="claim four billion names in a listing that holds one")
p.add_argument("--endless", action="store_true", help="a listing never ends: its names come again and again")
p.add_argument("--readdir-delay", type=float, default=0, help="seconds to wait before each listing reply")
p.add_argument("--realpath", default="", help="JSON string every REALPATH answers with")
p.add_argument("--huge-reply", action="store_true", help="answer STAT with a packet header of 2 GiB")
args = p.parse_args()

inp = sys.stdin.buffer
out = sys.stdout.buffer
handles = {}
next_handle = 0
writes = 0
reads = 0


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def send(kind, body):
    out.write(struct.pack(">IB", len(body) + 1, kind) + body)
    out.flush()


def string(b):
    return struct.pack(">I", len(b)) + b


def status(rid, code, msg=b"fake"):
    send(101, struct.pack(">II", rid, code) + string(msg) + string(b""))


class Buf:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def u32(self):
        v = struct.unpack(">I", self.data[self.at:self.at + 4])[0]
        self.at += 4
        return v

    def u64(self):
        v = struct.unpack(">Q", self.data[self.at:self.at + 8])[0]
        self.at += 8
        return v

    def string(self):
        n = self.u32()
        v = self.data[self.at:self.at + n]
        self.at += n
        return v


def attrs_of(st):
    return struct.pack(">IQIIIII", 0xF, st.st_size, st.st_uid, st.st_gid, st.st_mode, int(st.st_atime), int(st.st_mtime))


limits = [int(x) for x in args.limits.split(",")] if args.limits else [0, 0, 0]

while True:
    length = struct.unpack(">I", read_exact(4))[0]
    if limits[0] and length > limits[0]:
        sys.exit("packet over the advertised limit")
    packet = read_exact(length)
    kind = packet[0]
    b = Buf(packet[1:])
    if kind == 1:
        ext = b""
        if args.limits:
            ext += string(b"limits@openssh.com") + string(b"1")
        send(2, struct.pack(">I", 3) + ext)
        continue
    rid = b.u32()
    try:
        if kind == 200 and b.string() == b"limits@openssh.com":
            send(201, struct.pack(">IQQQQ", rid, limits[0], limits[1], limits[2], 0))
        elif kind == 16:  # realpath
            path = os.path.realpath(b.string() or b".")
            if args.realpath:
                path = json.loads(args.realpath).encode("utf-8", "surrogateescape")
            send(104, struct.pack(">II", rid, 1) + string(path) + string(path) + struct.pack(">I", 0))
        elif kind == 17 or kind == 7:  # stat, lstat
            if args.huge_reply:
                out.write(struct.pack(">I", 1 << 31) + b"\x69")
                out.flush()
                continue
            path = b.string()
            st = os.stat(path) if kind == 17 else os.lstat(path)
            send(105, struct.pack(">I", rid) + attrs_of(st))
        elif kind == 11:  # opendir
            path = b.string()
            names = json.loads(args.names) if args.names else None
            if names is None:
                names = [n.encode() for n in [".", ".."] + sorted(os.listdir(path))]
            else:
                names = [n.encode("utf-8", "surrogateescape") for n in names]
            handles[next_handle] = ("dir", names)
            send(102, struct.pack(">I", rid) + string(str(next_handle).encode()))
            next_handle += 1
        elif kind == 12:  # readdir, three names a time
            h = int(b.string())
            _, names = handles[h]
            if args.readdir_delay:
                time.sleep(args.readdir_delay)
            if not names:
                status(rid, 1)
                continue
            batch, handles[h] = names[:3], ("dir", names[3:] + (names[:3] if args.endless else []))
            body = struct.pack(">II", rid, 0xFFFFFFFF if args.lying_count else len(batch))
            for n in batch:
                # No attributes at all: the client shows kind other.
                body += string(n) + string(n) + struct.pack(">I", 0)
            send(104, body)
        elif kind == 3:  # open
            path = b.string()
            flags = b.u32()
            mode = "rb" if flags == 1 else ("xb" if flags & 0x20 else "wb")
            handles[next_handle] = ("file" if flags == 1 else "written", open(path, mode))
            send(102, struct.pack(">I", rid) + string(str(next_handle).encode()))
            next_handle += 1
        elif kind == 5:  # read
            _, f = handles[int(b.string())]
            offset = b.u64()
            n = b.u32()
            if limits[1] and n > limits[1]:
                status(rid, 4, b"read over the advertised limit")
                continue
            reads += 1
            if reads == args.fail_read:
                status(rid, 4, b"read refused")
                continue
            if args.short_reads and n > 1:
                n -= 1
            f.seek(offset)
            data = f.read(n)
            if not data:
                status(rid, 1, b"End of file")
            else:
                send(103, struct.pack(">I", rid) + string(data))
        elif kind == 6:  # write
            _, f = handles[int(b.string())]
            offset = b.u64()
            data = b.string()
            if limits[2] and len(data) > limits[2]:
                status(rid, 4, b"write over the advertised limit")
                continue
            writes += 1
            if writes == args.fail_write:
                status(rid, 4, b"disk\nfull \xc3\xa9 " + b"x" * 300)
                continue
            f.seek(offset)
            f.write(data)
            status(rid, 0)
        elif kind == 4:  # close
            kind_, obj = handles.pop(int(b.string()))
            if kind_ != "dir":
                obj.close()
            if kind_ == "written" and args.fail_close:
                status(rid, 4, b"close refused")
            else:
                status(rid, 0)
        elif kind == 9 or kind == 10:  # setstat, fsetstat: times only
            target = b.string()
            flags = b.u32()
            atime, mtime = b.u32(), b.u32()
            if args.fail_setstat:
                status(rid, 4, b"setstat refused")
                continue
            if flags != 0x8:
                status(rid, 8, b"only times")
                continue
            if kind == 10:
                f = handles[int(target)][1]
                f.flush()  # buffered bytes written later would move the time again
                target = f.fileno()
            os.utime(target, (atime, mtime))
            status(rid, 0)
        elif kind == 13:  # remove
            os.unlink(b.string())
            status(rid, 0)
        elif kind == 18:  # rename, never over an existing file
            old, new = b.string(), b.string()
            if os.path.lexists(new):
                status(rid, 4, b"target exists")
                continue
            os.rename(old, new)
            status(rid, 0)
        else:
            status(rid, 8, b"Operation unsupported")
    except OSError as e:
        status(rid, 2 if e.errno == 2 else 4, e.strerror.encode())
