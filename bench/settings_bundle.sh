#!/usr/bin/env bash
# A 20,000-device settings bundle imported through corvane-ipc, beside toml++'s
# parse of the inventory it wrote (bench/settings_bundle.py).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/settings_bundle.py --ipc build/release/bin/corvane-ipc --floor build/release/bin/toml-parse-floor "$@"
