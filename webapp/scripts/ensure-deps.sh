#!/usr/bin/env bash
# Installs the page's npm packages with `npm ci` when node_modules is missing or older than the
# lockfile. Several build trees may call this at once: a lock file serialises them, and the
# freshness test is repeated under the lock so only the first caller installs.
set -euo pipefail
cd "$(dirname "$0")/.."

fresh() {
  [ -f node_modules/.package-lock.json ] && [ node_modules/.package-lock.json -nt package-lock.json ] &&
    [ -f node_modules/echarts/package.json ] && [ -f node_modules/playwright-core/package.json ] &&
    [ -f node_modules/prettier/package.json ]
}

fresh && exit 0
command -v npm >/dev/null 2>&1 || { echo "webapp: npm is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }

exec 9>".npm-ci.lock"
flock 9
if ! fresh; then
  echo "webapp: npm ci" >&2
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules/.package-lock.json
fi
