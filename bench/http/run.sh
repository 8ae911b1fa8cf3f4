#!/usr/bin/env bash
# Load figures of the loopback service with wrk at 64 connections: GET / and a 300 KB JSON reply,
# gzipped per request by the compression layer and pre-compressed by its handler.
#   bench/http/run.sh [build-dir]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
SERVER=$BUILD/bin/bench-http-server
DURATION=${DURATION:-10s}
[ -x "$SERVER" ] || { echo "missing $SERVER: build the target bench-http-server first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

out=$(mktemp)
"$SERVER" --serve >"$out" &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
base=$(head -n1 "$out")
base=${base%/}
for path in / /api/bench/summary-pre /api/bench/summary; do
  echo "== GET $path (64 connections, $DURATION)"
  wrk -t4 -c64 -d"$DURATION" --latency -H 'Accept-Encoding: gzip' "$base$path" |
    grep -E 'Requests/sec|Transfer/sec|99%|Latency  |Non-2xx|Socket errors' || true
done
