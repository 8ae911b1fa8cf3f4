#!/usr/bin/env bash
# The whole Windows program under wine, driven from outside as a user and the shell would, and
# judged by its effects: the single file serves its built-in page and says what it is (version,
# manifest); without a browser runtime it says so with the dashboard's address and keeps serving;
# closing hides the window; a second launch (the mutex) shows, restores and raises it and exits 0;
# a self-check run leaves it alone; the tray shows it again and quits the program. Then, with the
# stand-in runtime registered where the installed one would be and no loader DLL anywhere, the
# window reaches the loaded page, the page takes the focus on a second launch that an Explorer
# window of the same title does not catch, and a resource folder that cannot be put in place
# still serves. With no free port the start fails with its box and exit 1.
# Run by run-under-wine-x.sh (X server, window manager).
#   program-test.sh Vireon.exe probe.exe standin-runtime-folder
set -euo pipefail
EXE=$1
PROBE=$2
STANDIN=$3
RUNTIME_KEY='HKCU\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
: "${WINE_RUN:?run this through run-under-wine-x.sh}"
. "$(dirname "$0")/checks.sh"
SHOTS=${VIREON_TEST_SCREENSHOTS:-$(dirname "$EXE")/../screenshots}
mkdir -p "$SHOTS"

BOX_CAPTION="Vireon：无法显示面板窗口"
SANDBOX=$(mktemp -d "${TMPDIR:-/tmp}/vr-wprog-XXXXXX")
mkdir -p "$SANDBOX"/{app,home,appdata,local,tmp}
cp "$EXE" "$SANDBOX/app/Vireon.exe"  # alone: everything it serves comes out of the file itself
LOG=$SANDBOX/local/Vireon/app.log
# What an earlier build left behind: its unpacked resources.
mkdir -p "$SANDBOX/local/Vireon/res-0000000000000000/webapp"
echo old >"$SANDBOX/local/Vireon/res-0000000000000000/webapp/old.txt"
# A port range no other test process uses while this script runs (tests/support/port_slot.py).
coproc PORT_SLOT { exec python3 "$(dirname "$0")/../support/port_slot.py"; }
read -r PORT_BASE <&"${PORT_SLOT[0]}" || true
[ -n "$PORT_BASE" ] || { echo "no test port slot" >&2; exit 1; }
APP_PID=""

ENV=(LOCALAPPDATA="$(winpath "$SANDBOX/local")" APPDATA="$(winpath "$SANDBOX/appdata")"
  USERPROFILE="$(winpath "$SANDBOX/home")" TEMP="$(winpath "$SANDBOX/tmp")" TMP="$(winpath "$SANDBOX/tmp")"
  VIREON_PORT_BASE="$PORT_BASE" VIREON_RESOURCE_DIR=)
probe() { "$WINE_RUN" "$PROBE" "$@" 2>/dev/null | tr -d '\r'; }
launch() { "$WINE_RUN" "$PROBE" run "${ENV[@]}" -- "$(winpath "$SANDBOX/app/Vireon.exe")" "$@" >/dev/null 2>&1; }

HELD=()
cleanup() {
  if [ -n "$APP_PID" ]; then probe tray-command 5 >/dev/null || true; fi
  "$WINE_RUN" reg delete "$RUNTIME_KEY" /f >/dev/null 2>&1 || true
  for p in "${HELD[@]}"; do kill "$p" 2>/dev/null || true; done
  kill "$PORT_SLOT_PID" 2>/dev/null || true
  sleep 1
  rm -rf "$SANDBOX"
}
trap cleanup EXIT

logged() { grep -qF -- "$1" "$LOG" 2>/dev/null; }
logged_times() { [ "$(grep -cF -- "$2" "$LOG" 2>/dev/null)" -ge "$1" ]; }
field() { probe find Vireon | cut -d' ' -f"$1"; }  # 1 handle, 2 visible, 3 iconic, 4 foreground
visible_is() { [ "$(field 2)" = "$1" ]; }
iconic_is() { [ "$(field 3)" = "$1" ]; }
box_up() { probe box "$BOX_CAPTION" >/dev/null; }
box_gone() { ! box_up; }
alive() { probe alive "$APP_PID" >/dev/null; }
gone() { ! alive; }
status_of() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$PORT$1"; }
shot() { import -window root "$SHOTS/win-$1.png" 2>/dev/null || true; }

# Into a file, not a pipe: the program inherits the probe's output and would hold a pipe open.
"$WINE_RUN" "$PROBE" start "${ENV[@]}" -- "$(winpath "$SANDBOX/app/Vireon.exe")" >"$SANDBOX/pid" 2>/dev/null || true
APP_PID=$(tr -d '\r\n' <"$SANDBOX/pid")
check "the program starts" test -n "$APP_PID"
RES_INFO=$(probe resources "$(winpath "$SANDBOX/app/Vireon.exe")" || true)
VERSION=$(tr -d ' \r\n' <"$(dirname "$0")/../../src/resources/version.txt")
check "the program file carries its version" grep -qx "version $VERSION.0" <<<"$RES_INFO"
check "the program file names its product" grep -qx "product Vireon" <<<"$RES_INFO"
check "the manifest asks for the user's rights and per-monitor scaling" grep -qx "manifest asInvoker PerMonitorV2" <<<"$RES_INFO"
check "the service comes up" wait_for 90 logged "服务就绪=True"
PORT=$(sed -n 's/.*选定端口 \([0-9]*\).*/\1/p' "$LOG" | head -n 1)
check "a port of the test's range" test "${PORT:-0}" -ge "$PORT_BASE"

# No loader and no runtime exist here: the notice names the missing piece, what to do and the address.
check "the notice appears" wait_for 30 box_up
TEXT=$(probe box "$BOX_CAPTION" || true)
shot notice
check "the notice names the missing runtime" grep -qF "未找到已安装的 Microsoft Edge WebView2 运行时" <<<"$TEXT"
check "the notice asks for the runtime's install" grep -qF "请安装 Microsoft Edge WebView2 运行时" <<<"$TEXT"
check "the notice gives the dashboard's address" grep -qF "http://127.0.0.1:$PORT/" <<<"$TEXT"
check "the log says why" logged "网页视图无法启动"
check "the service answers while the notice is up" test "$(status_of /api/settings)" = 200
check "the page comes out of the single file" test "$(status_of /)" = 200
check "the page's scripts come out of the single file" test "$(status_of /static/js/main.js)" = 200
unpacked() { ls -d "$SANDBOX"/local/Vireon/res-*/ 2>/dev/null | wc -l; }
check "the resources are unpacked into one finished folder" test -f "$(ls -d "$SANDBOX"/local/Vireon/res-*/ | head -n 1).complete"
check "an earlier build's folder is gone" test "$(unpacked)" = 1
probe box-ok "$BOX_CAPTION" >/dev/null || true
check "the notice closes" wait_for 10 box_gone

HWND=$(field 1)
check "the window is found by its title and shown" wait_for 10 visible_is 1
check "the dark title bar went to that window" logged "fuse_titlebar applied hwnd=$HWND"
check "the tray is up" logged "托盘已启动"
shot window

probe close Vireon >/dev/null
check "closing hides the window" wait_for 10 visible_is 0
check "closing is logged" logged "窗口隐藏到托盘"
check "the program keeps running after a close" alive
check "the service keeps answering after a close" test "$(status_of /api/settings)" = 200

# A second launch finds the mutex, shows the hidden window, brings it forward and exits 0.
status=0
launch || status=$?
check "a second launch exits 0" test "$status" -eq 0
check "the second launch saw the running instance" logged "检测到已有实例在运行"
check "a second launch shows the hidden window" wait_for 10 visible_is 1
# In front as the second launch ends, and still there a moment later.
check "the shown window is in front" test "$(field 4)" = 1
sleep 1
check "the shown window stays in front" test "$(field 4)" = 1
check "the second launch logged the window it raised" logged "二次启动：已唤起已有窗口 hwnd=$HWND"

probe minimize Vireon >/dev/null
check "the window minimises" wait_for 10 iconic_is 1
status=0
launch || status=$?
check "a second launch restores the minimised window" wait_for 10 iconic_is 0
check "and exits 0" test "$status" -eq 0

# A self-check run while the program runs exits 0 and leaves the boot stamp and window alone.
STAMP_BEFORE=$(cat "$SANDBOX/local/Vireon/boot.stamp")
probe close Vireon >/dev/null
wait_for 10 visible_is 0 || true
status=0
launch --selfcheck || status=$?
check "a self-check run exits 0 beside the running program" test "$status" -eq 0
check "a self-check run leaves the boot stamp" test "$(cat "$SANDBOX/local/Vireon/boot.stamp")" = "$STAMP_BEFORE"
check "a self-check run does not show the window" visible_is 0

# The tray: a click on the icon shows the window; its last entry quits the program.
probe tray-click >/dev/null
check "a click on the tray icon shows the window" wait_for 10 visible_is 1
shot tray-shown
probe tray-command 5 >/dev/null
check "the tray's quit ends the program" wait_for 15 gone
check "the quit is logged" logged "托盘退出"
APP_PID=""

# The stand-in runtime, registered per user where the installed one would be; no loader anywhere.
mkdir -p "$SANDBOX/runtime"
cp -r "$STANDIN" "$SANDBOX/runtime/"
RUNTIME_DIR="$SANDBOX/runtime/$(basename "$STANDIN")"
rm -f "$RUNTIME_DIR/EBWebView/x64/standin.log"
STANDIN_LOG="$RUNTIME_DIR/EBWebView/x64/standin.log"
"$WINE_RUN" reg add "$RUNTIME_KEY" /v EBWebView /d "$(winpath "$RUNTIME_DIR")" /f >/dev/null 2>&1
check "no loader DLL is anywhere near the program" test -z "$(find "$SANDBOX" "$(dirname "$EXE")" -iname webview2loader.dll)"
standin_says() { grep -qF -- "$1" "$STANDIN_LOG" 2>/dev/null; }
standin_times() { [ "$(grep -cF -- "$2" "$STANDIN_LOG" 2>/dev/null)" -ge "$1" ]; }
# The unpacked resources lose their mark, and a scanner holds one of their files: the folder can be
# neither removed nor replaced.
RES=$(ls -d "$SANDBOX"/local/Vireon/res-*/ | head -n 1)
rm -f "$RES/.complete"
HELD_FILE=$(find "$RES" -type f | head -n 1)
"$WINE_RUN" "$PROBE" hold "$(winpath "$HELD_FILE")" >"$SANDBOX/held-file" 2>/dev/null &
HELD+=($!)
wait_for 20 grep -q held "$SANDBOX/held-file" || true
"$WINE_RUN" "$PROBE" start "${ENV[@]}" -- "$(winpath "$SANDBOX/app/Vireon.exe")" >"$SANDBOX/pid" 2>/dev/null || true
APP_PID=$(tr -d '\r\n' <"$SANDBOX/pid")
check "the program starts again" wait_for 90 logged_times 2 "服务就绪=True"
PORT=$(sed -n 's/.*选定端口 \([0-9]*\).*/\1/p' "$LOG" | tail -n 1)
check "the runtime is found through its registration and loads the page" \
  wait_for 60 standin_says "loaded http://127.0.0.1:$PORT/ 200"
check "the runtime is called as the loader calls it" standin_says "environment checked 1 type 0 options none"
check "the view starts on the window's colour" standin_says "colour FF0B0D10"
check "the loaded page gets the link hook" wait_for 20 standin_says "__vrLinkHooked"
check "no notice with the runtime there" box_gone
check "the log shows no view failure this time" test "$(grep -cF "网页视图无法启动" "$LOG")" = 1
check "the page is served from the folder that could not be put in place" test "$(status_of /)" = 200
check "that folder is the complete one built aside" test -f "$(ls -d "$SANDBOX"/local/Vireon/res-*.tmp-*/ | head -n 1).complete"
shot runtime
HWND=$(field 1)
probe close Vireon >/dev/null
wait_for 10 visible_is 0 || true
# An Explorer window of the same title, above the program's: a second launch passes it by.
"$WINE_RUN" "$PROBE" decoy Vireon >/dev/null 2>&1 &
HELD+=($!)
sleep 2
FOCUS_BEFORE=$(grep -cF "move_focus 0" "$STANDIN_LOG" || true)
status=0
launch || status=$?
check "a second launch beside an Explorer window of that title exits 0" test "$status" -eq 0
check "and raises the program's window, not the Explorer one" logged "二次启动：已唤起已有窗口 hwnd=$HWND"
check "the raised window is shown" wait_for 10 visible_is 1
check "the page takes the keyboard focus on activation" wait_for 10 standin_times $((FOCUS_BEFORE + 1)) "move_focus 0"
shot runtime-raised
probe tray-command 5 >/dev/null
check "the tray's quit ends the program again" wait_for 15 gone
APP_PID=""
for p in "${HELD[@]}"; do kill "$p" 2>/dev/null || true; done
HELD=()
"$WINE_RUN" reg delete "$RUNTIME_KEY" /f >/dev/null 2>&1 || true

# With every port of the range taken, the service cannot start: the start-failure box, then exit 1.
python3 - "$PORT_BASE" >"$SANDBOX/held" 2>&1 <<'PY' &
import socket, sys, time
base = int(sys.argv[1])
held = []
for p in range(base, base + 20):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the earlier run's closed sockets
    for attempt in range(50):  # a program that just ended may still be closing its listener
        try:
            s.bind(("127.0.0.1", p))
            break
        except OSError:
            time.sleep(0.2)
    s.listen()
    held.append(s)
print("held", flush=True)
time.sleep(120)
PY
HOLDER=$!
check "every port of the range is taken" wait_for 10 grep -q held "$SANDBOX/held"
(
  code=0
  launch || code=$?
  echo "$code" >"$SANDBOX/failed-start"
) &
failed_box() { probe box Vireon >/dev/null; }
check "a start without a free port shows the failure box" wait_for 60 failed_box
check "the box points at the log" grep -qF '服务启动失败，请查看日志：%LOCALAPPDATA%\Vireon\app.log' <<<"$(probe box Vireon)"
shot start-failed
probe box-ok Vireon >/dev/null || true
check "and the start ends with exit code 1" wait_for 20 grep -qx 1 "$SANDBOX/failed-start"
check "the failure is logged" logged "服务启动失败"
kill "$HOLDER" 2>/dev/null || true

if [ "$failures" -gt 0 ]; then
  echo "program-test: $failures check(s) failed; the log:" >&2
  cat "$LOG" >&2 || true
  exit 1
fi
