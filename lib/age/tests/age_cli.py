#!/usr/bin/python3
"""Runs the age tool with a passphrase typed on a pseudo-terminal, since it
reads passphrases only from a terminal. Usage: age_cli.py PASSPHRASE AGE-ARGS..."""

import os
import pty
import sys

passphrase = sys.argv[1].encode()
pid, fd = pty.fork()
if pid == 0:
    os.execvp("age", ["age"] + sys.argv[2:])
seen = b""
while True:
    try:
        data = os.read(fd, 1024)
    except OSError:
        break
    if not data:
        break
    seen += data
    # Each prompt ends in ": "; answer it once.
    if seen.rstrip().endswith(b":"):
        os.write(fd, passphrase + b"\r")
        seen = b""
    sys.stderr.buffer.write(data)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
