#!/usr/bin/env bash
# The device list of a 20,000-device inventory from the page to its promise, in
# the real window (bench/device_list_reply.py; a minute or so).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/device_list_reply.py --binary build/release/bin/corvane-bench-window "$@"
