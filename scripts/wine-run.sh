#!/usr/bin/env bash
# Runs one Windows executable under wine64 with a prefix of our own: no debug chatter, no desktop
# integration, made once (under a lock, since ctest starts many at a time) and reused.
#   scripts/wine-run.sh program.exe [args...]
#   VIREON_WINEPREFIX=DIR   the prefix (default ${XDG_CACHE_HOME:-$HOME/.cache}/vireon/wine64)
#   VIREON_WINEDBG=1        a crash starts wine's debugger, which prints a backtrace; the exit
#                           status is then the debugger's (0), not the crash's
set -euo pipefail
WINE=${VIREON_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
[ -x "$WINE" ] || { echo "wine-run: no wine64 (scripts/bootstrap.sh installs it)" >&2; exit 127; }
export WINEPREFIX=${VIREON_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/vireon/wine64}
export WINEDEBUG=-all
# Without its debugger a program that crashes ends with the exception's code (a page fault exits
# 5), so a crashed test fails; the debugger would end it with 0 after its backtrace.
if [ -n "${VIREON_WINEDBG:-}" ]; then
  export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
else
  export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe,winedbg.exe="
fi
if [ ! -f "$WINEPREFIX/.vireon-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.vireon-ready" ]; then
      echo "wine-run: making the wine prefix $WINEPREFIX" >&2
      "$WINE" wineboot --init >/dev/null 2>&1 || true
      "$(dirname "$WINE")/wineserver" -w 2>/dev/null || true
      [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-run: wineboot made no prefix" >&2; exit 1; }
      touch "$WINEPREFIX/.vireon-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# The first program of a wine session starts the wine server and the system's services, and they
# keep the standard streams it was given: a test's output pipe would then stay open, and ctest
# waiting on it, until the session ends. So no program under test may be the first: a silent
# keeper holds the session open for two minutes after every start that finds none, and a silent
# program waits until the session is up.
# The keeper starts the session, so the wine server and the system's services inherit its
# descriptors: make's jobserver ones (MAKEFLAGS) are closed for it, since a make that hands out jobs
# waits at its end until every holder of them has closed them.
(
  flock 8
  keeper=$WINEPREFIX.keeper
  if ! { [ -s "$keeper" ] && kill -0 "$(cat "$keeper")" 2>/dev/null; }; then
    (
      if [[ " ${MAKEFLAGS:-} " =~ \ --jobserver-(auth|fds)=([0-9]+),([0-9]+) ]]; then
        eval "exec ${BASH_REMATCH[2]}<&- ${BASH_REMATCH[3]}>&-"
      fi
      exec setsid "$WINE" ping -n 121 127.0.0.1 </dev/null >/dev/null 2>&1 8>&-
    ) &
    echo $! >"$keeper"
  fi
) 8>"$WINEPREFIX.keeper.lock"
"$WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
exec "$WINE" "$@"
