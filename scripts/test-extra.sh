#!/usr/bin/env bash
# The dashboard page's tests, run by `scripts/vr test` after ctest: the pure logic under node's
# test runner, then the browser tests (Chromium through playwright-core) against the built
# `vireon` in VIREON_BIN_DIR (default build/bin). Screenshots go to build/screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."
export VIREON_BIN_DIR=${VIREON_BIN_DIR:-$PWD/build/bin}

webapp/scripts/ensure-deps.sh
cd webapp
echo "== page: unit tests"
node --test tests/unit/
echo "== page: browser tests (vireon from $VIREON_BIN_DIR)"
node --test --test-concurrency=1 tests/e2e/
