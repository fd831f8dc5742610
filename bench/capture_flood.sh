#!/usr/bin/env bash
# A loopback UDP flood recorded at once by a live capture through corvane-ipc
# and by tcpdump run directly with the same arguments (bench/capture_flood.py;
# needs root, well under a minute).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/capture_flood.py --ipc build/release/bin/corvane-ipc "$@"
