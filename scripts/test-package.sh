#!/usr/bin/env bash
# The package test: builds the release preset's program targets once (VIREON_FROZEN), makes the
# Debian package and the tarball, checks their contents, installs both into temporary roots that
# the test user cannot write, and runs the installed commands there as that unprivileged user
# (nobody): the self-check, the audit and the report on a fixture home, and a headless vireon
# serving /api/summary. Checks the desktop entry and metainfo, the hicolor icons, the declared
# dependencies, and that the test-only environment hooks have no effect on the installed program.
# Run from anywhere; needs root or sudo (the user switch and, when missing, the Debian tools).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-release"
cd "$top"
# shellcheck source=scripts/jobs.sh
. scripts/jobs.sh

"$top/scripts/bootstrap.sh"

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
as_nobody=("${SUDO[@]}" setpriv --reuid=65534 --regid=65534 --clear-groups)

fail() {
  echo "test-package: FAIL: $*" >&2
  exit 1
}
step() { echo "test-package: $*"; }

# --- build once, package -------------------------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset release >/dev/null
fi
step "building the release targets"
cmake --build "$build" "${BUILD_JOBS[@]}" --target vireon vireon-audit vireon-report vireon-registry vireon_webapp vireon_resources \
  vireon_pricing_snapshot vireon_icons >/dev/null
rm -rf "$build/packages"
step "making the packages"
(cd "$build" && cpack -G "DEB;TGZ" >/dev/null)
deb=$(ls "$build"/packages/vireon_*.deb)
tgz=$(ls "$build"/packages/vireon-*.tar.gz)

# --- the Debian package's control data -----------------------------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
step "Depends: $depends"
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libsqlite3-0 libzstd1; do
  echo "$depends" | grep -q "\b$lib\b" || fail "the package does not depend on $lib"
done

work=$(mktemp -d)
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

# --- installed trees: the Debian package unpacked, and cmake --install into a prefix --------
dpkg -x "$deb" "$work/deb"
cmake --install "$build" --prefix "$work/opt/vireon" >/dev/null
mkdir -p "$work/tgz"
tar -xzf "$tgz" -C "$work/tgz" --strip-components=1

check_tree() { # <prefix>
  local p=$1
  for f in lib/vireon/vireon lib/vireon/vireon-audit lib/vireon/vireon-report lib/vireon/vireon-registry lib/vireon/icon.ico \
    lib/vireon/version.txt lib/vireon/pricing-bundled.json.gz lib/vireon/webapp/static/index.html \
    share/applications/vireon.desktop share/metainfo/io.github.vireon.Vireon.metainfo.xml \
    share/icons/hicolor/scalable/apps/vireon.svg; do
    [ -e "$p/$f" ] || fail "$p: $f missing"
  done
  for size in 16 24 32 48 64 128 256; do
    local png="$p/share/icons/hicolor/${size}x${size}/apps/vireon.png"
    [ -s "$png" ] || fail "$png missing"
    local dims
    dims=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else "not a PNG")' "$png")
    [ "$dims" = "${size}x${size}" ] || fail "$png is $dims, not ${size}x${size}"
  done
  for cmd in vireon vireon-audit vireon-report vireon-registry; do
    [ -L "$p/bin/$cmd" ] || fail "$p/bin/$cmd is not a link"
    [ "$(readlink "$p/bin/$cmd")" = "../lib/vireon/$cmd" ] || fail "$p/bin/$cmd points elsewhere"
  done
  local verdict
  verdict=$(desktop-file-validate "$p/share/applications/vireon.desktop" 2>&1) || fail "desktop entry: $verdict"
  echo "$verdict" | grep -v ': hint: ' | grep -q . && fail "desktop entry: $verdict"
  appstreamcli validate --no-net --pedantic "$p/share/metainfo/io.github.vireon.Vireon.metainfo.xml" >/dev/null ||
    fail "metainfo"
}
check_tree "$work/deb/usr"
check_tree "$work/opt/vireon"
check_tree "$work/tgz"
step "layout, links, icons, desktop entry and metainfo are right in all three trees"

# --- the installed program as nobody --------------------------------------------------------
home="$work/home"
mkdir -p "$home"
cp -r "$top/tests/fixtures/claude/home/." "$top/tests/fixtures/codex/home/." "$home/"
mkdir -p "$home/local" "$home/tmp" "$home/run" "$home/decoy/webapp/static"
echo "<!doctype html><title>DECOY</title>" >"$home/decoy/webapp/static/index.html"
# The folder older versions used without LOCALAPPDATA: the first real start carries it over.
mkdir -p "$home/Vireon"
echo '{"refresh_minutes": 30}' >"$home/Vireon/settings.json"
chown -R 65534:65534 "$home"
chmod 700 "$home/run"
# The decoy resource folder and port base would steer a development build; an installed one
# must ignore them. No LOCALAPPDATA, as in a real Linux session: the XDG folders are used.
decoy_port=$((40000 + RANDOM % 2000))
envs=(env -i PATH=/usr/bin:/bin HOME="$home" APPDATA="$home/appdata"
  TMPDIR="$home/tmp" XDG_RUNTIME_DIR="$home/run" VIREON_RESOURCE_DIR="$home/decoy"
  VIREON_PORT_BASE="$decoy_port" VR_WORKERS=2)

run_tree() { # <prefix>
  local bin=$1/bin
  "${as_nobody[@]}" touch "$1/lib/vireon/written" 2>/dev/null && fail "nobody can write $1/lib/vireon"
  "${as_nobody[@]}" "${envs[@]}" "$bin/vireon" --selfcheck || fail "$bin/vireon --selfcheck"
  local audit
  audit=$("${as_nobody[@]}" "${envs[@]}" "$bin/vireon-audit") || fail "$bin/vireon-audit"
  echo "$audit" | grep -qi "claude" || fail "the audit found no Claude Code records: $audit"
  local report
  report=$("${as_nobody[@]}" "${envs[@]}" "$bin/vireon-report" --json) || fail "$bin/vireon-report --json"
  report_tokens=$(echo "$report" | python3 -c 'import json,sys; print(json.load(sys.stdin)["totals"]["tokens"])')
  [ "$report_tokens" -gt 0 ] || fail "the report counted no tokens"
  local cost
  cost=$(echo "$report" | python3 -c 'import json,sys; print(json.load(sys.stdin)["totals"]["cost"] > 0)')
  [ "$cost" = True ] || fail "the report priced nothing: the bundled prices were not found"
  local rows
  rows=$("${as_nobody[@]}" "${envs[@]}" "$bin/vireon-registry" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])') ||
    fail "$bin/vireon-registry"
  [ "$rows" -gt 0 ] || fail "the registry printed no rows"

  # Headless: no display, so it prints its address and serves until stopped.
  "${as_nobody[@]}" "${envs[@]}" "$bin/vireon" >"$work/serve.out" 2>"$work/serve.err" &
  server_pid=$!
  local address="" i
  for i in $(seq 1 200); do
    address=$(head -n1 "$work/serve.out" 2>/dev/null || true)
    [ -n "$address" ] && break
    sleep 0.1
  done
  [ -n "$address" ] || fail "headless vireon printed no address: $(cat "$work/serve.err")"
  local port=${address##*:}
  port=${port%/}
  [ "$port" -ge 8420 ] && [ "$port" -lt 8440 ] || fail "port $port: VIREON_PORT_BASE steered the installed program"
  local summary="" tokens=""
  for i in $(seq 1 300); do
    summary=$(curl -sf "${address}api/summary" || true)
    tokens=$(echo "$summary" | python3 -c \
      'import json,sys
try:
    d = json.load(sys.stdin)
    print(d["kpi_all"]["tokens"] if d.get("_meta", {}).get("has_data") else "")
except Exception:
    print("")' 2>/dev/null)
    [ -n "$tokens" ] && break
    sleep 0.1
  done
  [ -n "$tokens" ] || fail "no summary from $address"
  [ "$tokens" = "$report_tokens" ] || fail "dashboard $tokens tokens, report $report_tokens"
  curl -sf "$address" -o "$work/page.html" || fail "no page at $address"
  grep -q DECOY "$work/page.html" && fail "VIREON_RESOURCE_DIR steered the installed program"
  cmp -s "$work/page.html" "$1/lib/vireon/webapp/static/index.html" || fail "the page is not the installed one"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  check_private_files
  step "$1: self-check, audit, report ($report_tokens tokens) and headless summary work as nobody"
}

# The user's files are in the XDG folders, private, and nothing with a fixed name is in the
# temporary folder.
check_private_files() {
  local d f
  for d in "$home/.config/vireon" "$home/.local/state/vireon" "$home/.cache/vireon" "$home/run/vireon"; do
    [ "$(stat -c %a "$d" 2>/dev/null)" = 700 ] || fail "$d: not a folder of mode 700"
  done
  for f in "$home/.local/state/vireon/app.log" "$home/.local/state/vireon/boot.stamp" \
    "$home/.config/vireon/settings.json"; do
    [ "$(stat -c %a "$f" 2>/dev/null)" = 600 ] || fail "$f: not a file of mode 600"
  done
  grep -q '"refresh_minutes": 30' "$home/.config/vireon/settings.json" || fail "the old settings were not carried over"
  [ -e "$home/Vireon" ] && fail "the emptied old folder ~/Vireon is still there"
  [ -e "$home/local" ] && [ -n "$(ls -A "$home/local")" ] && fail "something was written below LOCALAPPDATA's old place"
  local stray
  stray=$(find "$home/tmp" -mindepth 1 -maxdepth 1 ! -name 'vr-run-*' ! -name 'v3_*' -printf '%f\n')
  [ -z "$stray" ] || fail "fixed names in the temporary folder: $stray"
  return 0
}
run_tree "$work/deb/usr"
run_tree "$work/tgz"

step "ok: $(basename "$deb"), $(basename "$tgz")"
