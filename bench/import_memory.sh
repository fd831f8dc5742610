#!/usr/bin/env bash
# The peak memory of import previews of 64 MiB files through corvane-ipc
# (bench/import_memory.py; a minute or so).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/import_memory.py --ipc build/release/bin/corvane-ipc "$@"
