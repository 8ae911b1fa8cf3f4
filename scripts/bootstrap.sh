#!/usr/bin/env bash
# Installs the Debian 12 packages Vireon needs, only when they are missing. Each argument names a
# set; without one every set is installed (what CI and a full development machine need):
#   build    compiler, libraries, window, tray, fonts and Node.js: building and running the program
#   test     the test, benchmark and tree-check tools (X server, Chromium, clang-format, ...)
#   fuzz     clang with libFuzzer and its sanitizer runtimes
#   package  the Debian package and its checks
#   win      the Windows cross build, its tests under wine, and the setup program
# `scripts/vr run` asks for build only; `scripts/vr test` for build and test; the other verbs for
# the sets they use.
set -euo pipefail

BUILD=(
  cmake g++ make pkg-config ca-certificates
  # libraries
  libcpp-httplib-dev libssl-dev zlib1g-dev libsimdjson-dev nlohmann-json3-dev libsqlite3-dev
  libzstd-dev libfmt-dev
  # window, tray, image, and a font with the page's Chinese characters
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libayatana-appindicator3-dev libgdk-pixbuf-2.0-dev
  fonts-wqy-microhei
  # desktop notifications (budget warnings)
  libnotify-dev
)
TEST=(
  clang-format
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3 zstd python3 curl openssl
  xvfb xauth openbox dbus dbus-x11 imagemagick x11-utils chromium wrk libxtst-dev
  # the metrics route's tests: promtool checks its text, a private Prometheus scrapes it
  prometheus
  # the notification test's own notification service on its session bus
  notification-daemon
)
FUZZ=(clang libclang-rt-14-dev)
# icon sizes, the Debian package and its dependencies, the desktop entry and metainfo checks
PACKAGE=(libgdk-pixbuf2.0-bin dpkg-dev fakeroot desktop-file-utils appstream)
# the Windows cross build (dependencies from Debian's source packages: tclsh makes SQLite's
# amalgamation), its tests under wine, and the setup program
WIN=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev tcl wine64 nsis)

sets=("$@")
if [ ${#sets[@]} -eq 0 ]; then sets=(build test fuzz package win); fi
PACKAGES=()
for s in "${sets[@]}"; do
  case "$s" in
    build) PACKAGES+=("${BUILD[@]}") ;;
    test) PACKAGES+=("${TEST[@]}") ;;
    fuzz) PACKAGES+=("${FUZZ[@]}") ;;
    package) PACKAGES+=("${PACKAGE[@]}") ;;
    win) PACKAGES+=("${WIN[@]}") ;;
    *)
      echo "bootstrap: unknown set '$s' (build, test, fuzz, package, win)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm may come from elsewhere than Debian's packages; only their commands matter.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}" >&2
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
