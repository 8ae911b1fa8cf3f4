#!/usr/bin/env bash
# The Windows setup program under wine, judged by its effects (wine exits 0 even for a setup that
# could not start): make the packages, install silently into a fresh wine prefix, check the
# installed files, the Start-menu entry and the uninstall entry, run the installed Vireon.exe's
# self-check, uninstall silently and check that all of it is gone. scripts/vr test-win runs this
# after the Windows unit and desktop tests.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$(realpath -m "${VIREON_WIN_BUILD:-$ROOT/build-win}")
WINE=${VIREON_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
WINESERVER=$(dirname "$WINE")/wineserver

scripts/package-win.sh
VERSION=$(tr -d ' \r\n' <src/resources/version.txt)
SETUP=$BUILD/packages/Vireon-Setup-$VERSION.exe

PREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vr-setup-XXXXXX")
# No debugger: a crashed program ends with its exception's code, not with the debugger's 0.
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe,winedbg.exe="
cleanup() {
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$PREFIX"
}
trap cleanup EXIT

. "$ROOT/tests/main_win32/checks.sh"
absent() { [ ! -e "$1" ]; }
key() { "$WINE" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vireon' /v "$1" 2>/dev/null | tr -d '\r'; }
key_has() { key "$1" | grep -qF -- "$2"; }
no_key() { ! "$WINE" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vireon' >/dev/null 2>&1; }

echo "test-win-gui: a fresh wine prefix in $PREFIX" >&2
"$WINE" wineboot --init >/dev/null 2>&1 || true
"$WINESERVER" -w
USER_DIR=$(find "$PREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)
APP_DIR="$USER_DIR/AppData/Local/Programs/Vireon"
LINK="$USER_DIR/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Vireon.lnk"

"$WINE" "$SETUP" /S || true
wait_for 30 test -f "$APP_DIR/uninstall.exe" || true
check "Vireon.exe installed, byte for byte the package's" cmp -s "$APP_DIR/Vireon.exe" "$BUILD/packages/Vireon.exe"
check "only Vireon.exe and the uninstaller in the program folder" \
  test "$(cd "$APP_DIR" && ls | sort | tr '\n' ' ')" = "Vireon.exe uninstall.exe "
check "Start-menu entry" test -f "$LINK"
check "uninstall entry: name" key_has DisplayName Vireon
check "uninstall entry: version" key_has DisplayVersion "$VERSION"
check "uninstall entry: silent uninstall command" key_has QuietUninstallString 'uninstall.exe" /S'
check "uninstall entry: install folder" key_has InstallLocation 'AppData\Local\Programs\Vireon'

# The installed single file runs on its own: its self-check logs one line and exits 0.
status=0
"$WINE" "$APP_DIR/Vireon.exe" --selfcheck || status=$?
check "installed Vireon.exe --selfcheck exits 0" test "$status" -eq 0
check "installed Vireon.exe wrote its self-check line" grep -q "自检通过" "$USER_DIR/AppData/Local/Vireon/app.log"

"$WINE" "$APP_DIR/uninstall.exe" /S || true
wait_for 30 absent "$APP_DIR" || true
check "program folder removed" absent "$APP_DIR"
check "Start-menu entry removed" absent "$LINK"
check "uninstall entry removed" no_key
check "the user's data stays" test -f "$USER_DIR/AppData/Local/Vireon/app.log"

if [ "$failures" -gt 0 ]; then
  echo "test-win-gui: $failures check(s) failed" >&2
  exit 1
fi
echo "test-win-gui: the setup program installs and uninstalls silently" >&2
