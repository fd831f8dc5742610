#!/usr/bin/env bash
# A 20,000-device settings bundle imported through the real window's Import,
# beside toml++'s parse of the inventory it wrote (bench/settings_bundle_window.py;
# a minute or two).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/settings_bundle_window.py --binary build/release/bin/corvane-bench-window --ipc build/release/bin/corvane-ipc \
  --floor build/release/bin/toml-parse-floor "$@"
