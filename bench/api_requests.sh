#!/usr/bin/env bash
# API-session GETs through corvane-ipc beside one curl process on the same
# loopback TLS server (bench/api_requests.py; a minute or so).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/api_requests.py --ipc build/release/bin/corvane-ipc "$@"
