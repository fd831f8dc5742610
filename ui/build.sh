#!/usr/bin/env bash
# Builds the shipped interface into the folder given (the binary embeds it).
set -euo pipefail
out=$(realpath -m "$1")
cd "$(dirname "$0")"

lock_hash=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.corvane-lock-hash
if [ ! -d node_modules ] || [ "$(cat "$stamp" 2>/dev/null)" != "$lock_hash" ]; then
  npm ci --no-audit --no-fund
  echo "$lock_hash" >"$stamp"
fi
npx vite build --logLevel warn --outDir "$out" --emptyOutDir
node scripts/check-dist.mjs "$out"
