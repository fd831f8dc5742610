#!/usr/bin/env bash
# A NetBox preview of 10,000 devices through corvane-ipc beside one curl
# process on the same fake NetBox (bench/netbox_sync.py; under a minute).
set -euo pipefail
cd "$(dirname "$0")/.."
exec bench/netbox_sync.py --ipc build/release/bin/corvane-ipc "$@"
