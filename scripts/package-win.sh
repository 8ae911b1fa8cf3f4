#!/usr/bin/env bash
# Makes the Windows release files from a cross build (VIREON_WIN_BUILD, default build-win/;
# scripts/vr package-win builds and packs the packaged build in build-win-release/): the single-file
# Vireon.exe (stripped) and the setup program Vireon-Setup-<version>.exe made by
# NSIS (amd64-unicode), each with a .sha256 file ("<digest>  <name>"), in <build>/packages/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$(realpath -m "${VIREON_WIN_BUILD:-$ROOT/build-win}")
EXE=$BUILD/bin/Vireon.exe
OUT=$BUILD/packages
[ -f "$EXE" ] || { echo "package-win: $EXE is missing (scripts/vr build-win vireon makes it)" >&2; exit 1; }
command -v makensis >/dev/null || { echo "package-win: makensis is missing (scripts/bootstrap.sh installs nsis)" >&2; exit 1; }
VERSION=$(tr -d ' \r\n' <"$ROOT/src/resources/version.txt")
[[ $VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "package-win: version.txt holds '$VERSION', not x.y.z" >&2; exit 1; }
SETUP=Vireon-Setup-$VERSION.exe

rm -rf "$OUT"
mkdir -p "$OUT"
# Without its debugging sections: they are most of the build's size and no user needs them.
x86_64-w64-mingw32-strip -o "$OUT/Vireon.exe" "$EXE"
makensis -V2 -DVERSION="$VERSION" -DEXE="$OUT/Vireon.exe" -DICON="$ROOT/src/resources/icon.ico" \
  -DOUTFILE="$OUT/$SETUP" "$ROOT/packaging/windows/vireon.nsi" >&2
(cd "$OUT" && for f in Vireon.exe "$SETUP"; do sha256sum "$f" >"$f.sha256"; done)
echo "package-win: $OUT/Vireon.exe, $OUT/$SETUP and their .sha256 files" >&2
