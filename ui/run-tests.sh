#!/usr/bin/env bash
# The interface's tests: unit tests (Vitest), the shipped build and its check, and the
# browser tests (Playwright in Debian's Chromium) against the fake-bridge build.
#
# Environment:
#   CORVANE_IPC / CORVANE_COMMAND_TABLE  where the command-table check reads the core's
#                                        listing (default: ../build/bin/corvane-ipc if built)
#   CORVANE_CHROMIUM                     the browser (default /usr/bin/chromium)
#   CORVANE_UI_ARTIFACTS                 where screenshots go (default ../build/ui-artifacts)
#   CORVANE_UI_DIST                      a shipped build already made and checked (the C++ build
#                                        embeds one): it is not built a second time
#   CORVANE_UI_REPORT                    where the browser tests' JSON report goes (flaky tests)
set -euo pipefail
cd "$(dirname "$0")"

# npm ci only when node_modules is missing or the lock file changed since the last one.
lock_hash=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.corvane-lock-hash
if [ ! -d node_modules ] || [ "$(cat "$stamp" 2>/dev/null)" != "$lock_hash" ]; then
  echo "ui: npm ci"
  npm ci --no-audit --no-fund
  echo "$lock_hash" >"$stamp"
fi

chromium=${CORVANE_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "ui: $chromium not found (Debian package chromium; ./dev setup installs it)" >&2
  exit 1
fi

echo "ui: type check"
npx tsc --noEmit -p .

echo "ui: unit tests"
npx vitest run

if [ -n "${CORVANE_UI_DIST:-}" ] && [ -f "$CORVANE_UI_DIST/index.html" ]; then
  echo "ui: shipped build already made in $CORVANE_UI_DIST"
else
  echo "ui: shipped build"
  npx vite build --logLevel warn
  node scripts/check-dist.mjs dist
fi

echo "ui: fake-bridge build and browser tests"
npx vite build --mode fake --logLevel warn
node scripts/check-dist.mjs dist-fake
npx playwright test
