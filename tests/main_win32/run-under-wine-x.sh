#!/bin/sh
# Runs a Windows test program under wine inside a private X server with a window manager, or a test
# script that starts Windows programs itself. The wine prefix is one of its own, so that windows of
# these tests never meet a wine server started by the headless tests without a display. One run at a
# time uses that prefix, on this machine's every checkout: runs in one prefix share one wine server,
# hence one foreground window, one namespace of named mutexes and one set of windows to find by
# title, and the server is ended as a run ends, with every program of another run still in it.
#   run-under-wine-x.sh program.exe [args...]     the program under wine
#   run-under-wine-x.sh script.sh [args...]       the script, with WINE_RUN naming the wine runner
set -eu
here=$(cd "$(dirname "$0")" && pwd)
WINE_RUN="$here/../../scripts/wine-run.sh"
VIREON_WINEPREFIX=${VIREON_WINEPREFIX_GUI:-${XDG_CACHE_HOME:-$HOME/.cache}/vireon/wine64-gui}
export WINE_RUN VIREON_WINEPREFIX
if [ -z "${VIREON_UNDER_X:-}" ]; then
  VIREON_UNDER_X=1
  export VIREON_UNDER_X
  mkdir -p "$(dirname "$VIREON_WINEPREFIX")"
  lock=$VIREON_WINEPREFIX.run.lock
  if ! flock -n "$lock" true; then echo "run-under-wine-x: waiting for another run of desktop tests under wine" >&2; fi
  # The lock is held by flock itself, not passed on: a wine server left behind cannot keep it.
  exec flock -o "$lock" xvfb-run -a -n $((100 + $$ % 800)) -s "-screen 0 1600x1000x24 -nolisten tcp" "$0" "$@"
fi
openbox >/dev/null 2>&1 &
wm=$!
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ]; then
    echo "run-under-wine-x: the window manager did not come up" >&2
    break
  fi
  sleep 0.05
done
# Chinese text in the screenshots: the prefix's dialog and UI fonts fall back to the machine's CJK
# font (fonts-wqy-microhei), as a Chinese Windows falls back to its own. Set once per prefix.
if [ ! -f "$VIREON_WINEPREFIX/.vireon-cjk" ]; then
  "$WINE_RUN" cmd /c exit >/dev/null 2>&1 || true
  link='wqy-microhei.ttc,WenQuanYi Micro Hei'
  for face in Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif" "Segoe UI"; do
    "$WINE_RUN" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
      /v "$face" /t REG_MULTI_SZ /d "$link" /f >/dev/null 2>&1 || true
  done
  "$WINE_RUN" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "Microsoft YaHei UI" /d "WenQuanYi Micro Hei" \
    /f >/dev/null 2>&1 || true
  touch "$VIREON_WINEPREFIX/.vireon-cjk"
fi
status=0
case "$1" in
  *.exe) "$WINE_RUN" "$@" || status=$? ;;
  *) "$@" || status=$? ;;
esac
# The wine server of this display goes with it.
WINEPREFIX=$VIREON_WINEPREFIX "$(dirname "$(command -v wine64 || echo /usr/lib/wine/wine64)")/wineserver" -k 2>/dev/null || true
kill "$wm" 2>/dev/null || true
exit "$status"
