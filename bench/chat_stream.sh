#!/usr/bin/env bash
# The chat view under a long streamed turn: 20 000 text deltas and 200 tool calls
# rendered in Chromium (fake-bridge build) without a main-thread task over 50 ms.
set -euo pipefail
cd "$(dirname "$0")/../ui"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi
npx vite build --mode fake --logLevel warn
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
BENCH_RESULT_JSON="$figures" node bench/chat-stream.mjs "$@"
../bench/results.py json "$figures"
