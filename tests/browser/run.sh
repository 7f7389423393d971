#!/usr/bin/env bash
# Runs browser_test.cjs in headless Chromium (Debian's chromium, driven by playwright-core from
# npm, installed here into WORK_DIR on first use).
# Usage: run.sh WORK_DIR HOST MODULE STORE [SCREENSHOT]
set -euo pipefail
mkdir -p "$1"
work=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
PLAYWRIGHT_VERSION=1.57.0  # the newest that still runs on Debian 12's node 18

command -v chromium >/dev/null || { echo "browser test: chromium is missing (scripts/setup.sh)" >&2; exit 1; }

if [ "$(cat "$work/node_modules/playwright-core/.quarnel-version" 2>/dev/null)" != "$PLAYWRIGHT_VERSION" ]; then
  npm install --no-save --no-audit --no-fund --loglevel=error --prefix "$work" \
    "playwright-core@$PLAYWRIGHT_VERSION" >&2
  echo "$PLAYWRIGHT_VERSION" >"$work/node_modules/playwright-core/.quarnel-version"
fi
shift
PLAYWRIGHT_CORE="$work/node_modules/playwright-core" exec node "$here/browser_test.cjs" "$@"
