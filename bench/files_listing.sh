#!/usr/bin/env bash
# A 20,000-entry remote folder listed in the real window beside `sftp -b ls -l`
# on one loopback sshd (bench/files_listing.py; a minute or two).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/files_listing.py --binary build/release/bin/corvane-bench-window "$@"
