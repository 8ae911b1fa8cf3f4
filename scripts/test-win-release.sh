#!/usr/bin/env bash
# What ships for Windows, built and started under wine: the packaged (frozen) Vireon.exe and its
# setup program (scripts/vr package-win), then a smoke test of that very file in a private X server
# (tests/main_win32/run-under-wine-x.sh, one desktop run at a time on the machine): it carries its
# version and manifest, passes its self-check, ignores the test hooks (its port is one of
# 8420-8439 whatever VIREON_PORT_BASE says), serves its built-in page, reaches the loaded page
# through the stand-in runtime registered where the installed one would be, and quits from the
# tray. The probe and the stand-in runtime come from the development cross build (build-win/).
#   scripts/test-win-release.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

if [ "${1:-}" != --smoke ]; then
  JOBS=${JOBS:-3} scripts/vr package-win
  JOBS=${JOBS:-3} scripts/vr build-win vireon_win_probe vireon_webview_standin
  exec tests/main_win32/run-under-wine-x.sh "$ROOT/scripts/test-win-release.sh" --smoke \
    "$ROOT/build-win-release/packages/Vireon.exe" "$ROOT/build-win/tests/vireon_win_probe.exe" \
    "$(ls -d "$ROOT"/build-win/tests/standin-runtime/*/ | head -n 1)"
fi

# The smoke test, under run-under-wine-x.sh.
EXE=$2
PROBE=$3
STANDIN=${4%/}
: "${WINE_RUN:?run this through run-under-wine-x.sh}"
. "$ROOT/tests/main_win32/checks.sh"
RUNTIME_KEY='HKCU\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
SANDBOX=$(mktemp -d "${TMPDIR:-/tmp}/vr-wrel-XXXXXX")
mkdir -p "$SANDBOX"/{app,home,appdata,local,tmp,runtime}
cp "$EXE" "$SANDBOX/app/Vireon.exe"
cp -r "$STANDIN" "$SANDBOX/runtime/"
RUNTIME_DIR=$SANDBOX/runtime/$(basename "$STANDIN")
STANDIN_LOG=$RUNTIME_DIR/EBWebView/x64/standin.log
rm -f "$STANDIN_LOG"
LOG=$SANDBOX/local/Vireon/app.log
APP_PID=""

ENV=(LOCALAPPDATA="$(winpath "$SANDBOX/local")" APPDATA="$(winpath "$SANDBOX/appdata")"
  USERPROFILE="$(winpath "$SANDBOX/home")" TEMP="$(winpath "$SANDBOX/tmp")" TMP="$(winpath "$SANDBOX/tmp")"
  VIREON_PORT_BASE=30000)
probe() { "$WINE_RUN" "$PROBE" "$@" 2>/dev/null | tr -d '\r'; }
cleanup() {
  if [ -n "$APP_PID" ]; then probe tray-command 5 >/dev/null || true; fi
  "$WINE_RUN" reg delete "$RUNTIME_KEY" /f >/dev/null 2>&1 || true
  sleep 1
  rm -rf "$SANDBOX"
}
trap cleanup EXIT

logged() { grep -qF -- "$1" "$LOG" 2>/dev/null; }
standin_says() { grep -qF -- "$1" "$STANDIN_LOG" 2>/dev/null; }
alive() { probe alive "$APP_PID" >/dev/null; }
gone() { ! alive; }

VERSION=$(tr -d ' \r\n' <"$ROOT/src/resources/version.txt")
INFO=$(probe resources "$(winpath "$SANDBOX/app/Vireon.exe")" || true)
check "the shipped file carries its version" grep -qx "version $VERSION.0" <<<"$INFO"
check "its manifest asks for the user's rights and per-monitor scaling" grep -qx "manifest asInvoker PerMonitorV2" <<<"$INFO"
status=0
"$WINE_RUN" "$PROBE" run "${ENV[@]}" -- "$(winpath "$SANDBOX/app/Vireon.exe")" --selfcheck >/dev/null 2>&1 || status=$?
check "its self-check passes" test "$status" -eq 0

"$WINE_RUN" reg add "$RUNTIME_KEY" /v EBWebView /d "$(winpath "$RUNTIME_DIR")" /f >/dev/null 2>&1
"$WINE_RUN" "$PROBE" start "${ENV[@]}" -- "$(winpath "$SANDBOX/app/Vireon.exe")" >"$SANDBOX/pid" 2>/dev/null || true
APP_PID=$(tr -d '\r\n' <"$SANDBOX/pid")
check "it starts" test -n "$APP_PID"
check "its service comes up" wait_for 90 logged "服务就绪=True"
check "it runs as the packaged build" logged "frozen=True"
PORT=$(sed -n 's/.*选定端口 \([0-9]*\).*/\1/p' "$LOG" | head -n 1)
check "it ignores the test hooks: a port of its own range" test "${PORT:-0}" -ge 8420 -a "${PORT:-0}" -le 8439
check "it serves its built-in page" test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$PORT/")" = 200
check "its window reaches the loaded page through the registered runtime" \
  wait_for 60 standin_says "loaded http://127.0.0.1:$PORT/ 200"
probe tray-command 5 >/dev/null || true
check "the tray's quit ends it" wait_for 15 gone
APP_PID=""

if [ "$failures" -gt 0 ]; then
  echo "test-win-release: $failures check(s) failed; the log:" >&2
  cat "$LOG" >&2 || true
  exit 1
fi
echo "test-win-release: the shipped Vireon.exe passed"
