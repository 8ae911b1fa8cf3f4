#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing Vireon need, only when they are missing.
set -euo pipefail

PACKAGES=(
  # build
  cmake g++ make pkg-config ca-certificates clang-format
  # libraries
  libcpp-httplib-dev libssl-dev zlib1g-dev libsimdjson-dev nlohmann-json3-dev libsqlite3-dev
  libzstd-dev libfmt-dev
  # window, tray, image
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libayatana-appindicator3-dev libgdk-pixbuf-2.0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3 zstd python3 curl openssl
  xvfb xauth openbox dbus dbus-x11 imagemagick x11-utils chromium wrk fonts-wqy-microhei libxtst-dev
  # the metrics route's tests: promtool checks its text, a private Prometheus scrapes it
  prometheus
  # fuzzing: clang with libFuzzer and its sanitizer runtimes
  clang libclang-rt-14-dev
  # packaging: icon sizes, the Debian package and its dependencies, the desktop entry and metainfo checks
  libgdk-pixbuf2.0-bin dpkg-dev fakeroot desktop-file-utils appstream
  # the Windows cross build (dependencies from Debian's source packages: tclsh makes SQLite's
  # amalgamation) and its tests under wine
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev tcl wine64
  # the Windows setup program
  nsis
)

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
