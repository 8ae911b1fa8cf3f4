#!/usr/bin/env bash
# Writes the price snapshot to $1 from the pinned catalogue: installs the tool's npm package with
# `npm ci` when node_modules is missing or older than the lockfile, then runs the generator. When
# node, npm or the network is missing, the committed pricing-bundled.json.gz (the same catalogue)
# is copied instead, so a build without network still works. Several build trees may call this at
# once: a lock file serialises the install.
set -euo pipefail
out=$1
cd "$(dirname "$0")"

fresh() {
  [ -f node_modules/.package-lock.json ] && [ node_modules/.package-lock.json -nt package-lock.json ] &&
    [ -f node_modules/@pydantic/genai-prices/package.json ]
}

fallback() {
  echo "pricing-snapshot: $1; using the committed snapshot" >&2
  cp pricing-bundled.json.gz "$out.tmp"
  mv -f "$out.tmp" "$out"
  exit 0
}

command -v node >/dev/null 2>&1 || fallback "node is missing"
if ! fresh; then
  command -v npm >/dev/null 2>&1 || fallback "npm is missing"
  exec 9>".npm-ci.lock"
  flock 9
  if ! fresh; then
    echo "pricing-snapshot: npm ci" >&2
    npm ci --no-audit --no-fund --loglevel=error >&2 || fallback "npm ci failed"
    touch node_modules/.package-lock.json
  fi
fi
node generate.mjs --out "$out.tmp" >/dev/null || fallback "the generator failed"
mv -f "$out.tmp" "$out"
