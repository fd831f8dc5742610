#!/usr/bin/env bash
# File transfers through corvane-ipc beside OpenSSH's sftp -b on one loopback
# sshd, also at 20 ms round trip (bench/files_transfer.py; a few minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/files_transfer.py --ipc build/release/bin/corvane-ipc "$@"
