#!/bin/sh
# Runs a test program inside a private X server with a session bus and a window manager, the way a
# desktop session offers them.
set -eu
if [ -z "${VIREON_UNDER_X:-}" ]; then
  # In sanitizer builds, leaks inside the toolkit libraries are not the program's; full stacks let
  # the suppressions see which library made an allocation.
  here=$(cd "$(dirname "$0")" && pwd)
  LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export LSAN_OPTIONS ASAN_OPTIONS
  VIREON_UNDER_X=1
  export VIREON_UNDER_X
  # Start the search for a free display at a number of our own, so that tests started at the same
  # moment do not race for the same one.
  exec xvfb-run -a -n $((100 + $$ % 800)) -s "-screen 0 1600x1000x24 -nolisten tcp" \
    dbus-run-session -- "$0" "$@"
fi
openbox >/dev/null 2>&1 &
wm=$!
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ]; then
    echo "run-under-x: the window manager did not come up" >&2
    break
  fi
  sleep 0.05
done
status=0
"$@" || status=$?
kill "$wm" 2>/dev/null || true
exit "$status"
