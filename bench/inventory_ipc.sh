#!/usr/bin/env bash
# A 20,000-device inventory through corvane-ipc, request to reply line, and its
# start-up beside toml++'s parse of the same file (bench/inventory_ipc.py).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/inventory_ipc.py --ipc build/release/bin/corvane-ipc --floor build/release/bin/toml-parse-floor "$@"
