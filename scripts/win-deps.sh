#!/usr/bin/env bash
# Builds the Windows (x86_64, mingw-w64 posix threads) dependency prefix from Debian's own source
# packages and prints its path on standard output; everything else goes to standard error.
#
# The sources come through the ordinary `apt-get source`, in a private apt state whose deb-src
# entries are derived from the machine's own Debian entries (the security suite serves no sources,
# so it is left out and every source is pinned to the release suite). The finished prefix is kept
# in the cache folder under a key made of the source versions, the host packages used as they are,
# the compiler and this script, so a second run on the same machine reuses it in a second. Each run
# marks the prefix it hands out as used and removes the prefixes of other keys that no run has used
# for a day (PRUNE_MINUTES): a grace that leaves alone a prefix another checkout on this machine
# still builds with.
#
#   scripts/win-deps.sh            build (or reuse) the prefix, print its path
#   VIREON_WIN_CACHE=DIR           the cache folder (default ${XDG_CACHE_HOME:-$HOME/.cache}/vireon)
#   JOBS=N                         parallel compile jobs (default: half the cores)
#   PRUNE_MINUTES=N                minutes a prefix of another key is kept after its last use (1440)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
CACHE=${VIREON_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vireon}
JOBS=${JOBS:-$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))}
HOST=x86_64-w64-mingw32
CC_WIN=$HOST-gcc-posix
CXX_WIN=$HOST-g++-posix
SOURCES=(sqlite3 libzstd simdjson fmtlib openssl cpp-httplib)
PRUNE_MINUTES=${PRUNE_MINUTES:-1440}

say() { echo "win-deps: $*" >&2; }
die() {
  say "$*"
  exit 1
}

for tool in "$CC_WIN" "$CXX_WIN" tclsh cc make cmake dpkg-source python3 sha256sum; do
  command -v "$tool" >/dev/null || die "missing $tool (scripts/bootstrap.sh installs it)"
done
[ -f /usr/src/googletest/CMakeLists.txt ] || die "missing /usr/src/googletest (libgtest-dev)"
[ -f /usr/include/nlohmann/json.hpp ] || die "missing /usr/include/nlohmann (nlohmann-json3-dev)"
[ -f /usr/$HOST/include/zlib.h ] || die "missing /usr/$HOST/include/zlib.h (libz-mingw-w64-dev)"

. /etc/os-release
SUITE=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}

# --- private apt state with source entries ------------------------------------------------------
APTDIR=$CACHE/apt
mkdir -p "$APTDIR"
# Runs at the same time (the CI stages, other worktrees) share this state: one at a time rewrites
# its lists and reads them, else a reader meets a list another run is replacing.
exec 8>"$APTDIR.lock"
flock 8
mkdir -p "$APTDIR"/etc/sources.list.d "$APTDIR"/etc/preferences.d "$APTDIR"/state/lists/partial \
  "$APTDIR"/cache/archives/partial
APT_OPTS=(-o "Dir::Etc::SourceList=$APTDIR/etc/sources.list" -o "Dir::Etc::SourceParts=$APTDIR/etc/sources.list.d"
  -o "Dir::Etc::Preferences=$APTDIR/etc/preferences" -o "Dir::Etc::PreferencesParts=$APTDIR/etc/preferences.d"
  -o "Dir::State=$APTDIR/state" -o "Dir::Cache=$APTDIR/cache" -o "Dir::State::status=/var/lib/dpkg/status"
  -o "APT::Sandbox::User=root" -q)
: >"$APTDIR/etc/sources.list"
python3 - "$SUITE" >"$APTDIR/etc/sources.list.d/debian-src.sources" <<'EOF'
# Every deb822 entry of the machine that serves this release's suites becomes a deb-src entry for
# the same suites, without the security suite (it serves no sources).
import glob, sys
suite = sys.argv[1]
for name in sorted(glob.glob('/etc/apt/sources.list.d/*.sources')):
    for stanza in open(name, encoding='utf-8').read().split('\n\n'):
        fields = {}
        for line in stanza.splitlines():
            if line.startswith('#') or ':' not in line:
                continue
            key, value = line.split(':', 1)
            fields[key.strip()] = value.strip()
        if 'deb' not in fields.get('Types', '').split() or 'Enabled' in fields and fields['Enabled'] == 'no':
            continue
        suites = [s for s in fields.get('Suites', '').split()
                  if (s == suite or s.startswith(suite + '-')) and not s.endswith('-security')]
        if not suites:
            continue
        print('Types: deb-src')
        print('URIs: ' + fields['URIs'])
        print('Suites: ' + ' '.join(suites))
        print('Components: ' + fields.get('Components', 'main'))
        if 'Signed-By' in fields:
            print('Signed-By: ' + fields['Signed-By'])
        print()
EOF
[ -s "$APTDIR/etc/sources.list.d/debian-src.sources" ] || die "no Debian $SUITE entry in /etc/apt/sources.list.d"
say "reading the source lists"
apt-get "${APT_OPTS[@]}" update >&2 || die "apt-get update of the private source lists failed"

# --- the key: source versions, host packages, compiler, this script -----------------------------
declare -A DSC
KEYTEXT=""
for src in "${SOURCES[@]}"; do
  uris=$(apt-get "${APT_OPTS[@]}" source --print-uris "$src/$SUITE" 2>/dev/null) || die "no source package $src/$SUITE"
  dsc=$(printf '%s\n' "$uris" | grep -o "[^ ']*\.dsc" | head -1 | xargs basename)
  [ -n "$dsc" ] || die "no .dsc for $src/$SUITE"
  DSC[$src]=$dsc
  KEYTEXT+="$dsc"$'\n'
done
for pkg in libgtest-dev nlohmann-json3-dev libz-mingw-w64-dev; do
  KEYTEXT+="$pkg $(dpkg-query -W -f='${Version}' "$pkg")"$'\n'
done
flock -u 8  # fetch takes it again for each source it downloads
KEYTEXT+="$($CXX_WIN --version | head -1)"$'\n'"$(sha256sum "$ROOT/scripts/win-deps.sh" | cut -c1-64)"$'\n'
KEY=$(printf '%s' "$KEYTEXT" | sha256sum | cut -c1-16)
PREFIX=$CACHE/win64-prefix-$KEY

# Marks the current prefix as used and removes the prefixes of other keys unused for PRUNE_MINUTES.
# Call it holding the build lock: no run is then making a prefix. Only folders named as this
# script names a prefix are touched; a link is never followed.
prune_other_prefixes() {
  touch "$PREFIX/.used"
  local old stamp mark
  for old in "$CACHE"/win64-prefix-*; do
    [[ $(basename "$old") =~ ^win64-prefix-[0-9a-f]{16}$ ]] || continue
    [ "$old" != "$PREFIX" ] && [ -d "$old" ] && [ ! -L "$old" ] || continue
    stamp=$old
    for mark in "$old/.complete" "$old/.used"; do
      if [ -f "$mark" ] && [ "$mark" -nt "$stamp" ]; then stamp=$mark; fi
    done
    if [ -n "$(find "$stamp" -maxdepth 0 -mmin +"$PRUNE_MINUTES")" ]; then
      say "removing $old (another key, unused for more than $PRUNE_MINUTES minutes)"
      rm -rf -- "$old"
    fi
  done
}

exec 9>"$CACHE/win64-prefix.lock"
if [ -f "$PREFIX/.complete" ]; then
  say "reusing $PREFIX"
  # The lock only when free: a run that reuses its prefix never waits for another one's build.
  if flock -n 9; then prune_other_prefixes; else touch "$PREFIX/.used"; fi
  echo "$PREFIX"
  exit 0
fi
# One build at a time per cache: a second run waits, then finds the first one's prefix.
flock 9
if [ -f "$PREFIX/.complete" ]; then
  say "reusing $PREFIX (built meanwhile)"
  prune_other_prefixes
  echo "$PREFIX"
  exit 0
fi

# --- build --------------------------------------------------------------------------------------
WORK=$(mktemp -d "$CACHE/win64-work-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
STAGE=$WORK/prefix
mkdir -p "$STAGE"/include "$STAGE"/lib/pkgconfig "$STAGE"/share/cmake
cat >"$WORK/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC_WIN)
set(CMAKE_CXX_COMPILER $CXX_WIN)
set(CMAKE_RC_COMPILER $HOST-windres)
set(CMAKE_FIND_ROOT_PATH $STAGE /usr/$HOST)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
CMAKE_DEP=(-DCMAKE_TOOLCHAIN_FILE="$WORK/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$STAGE"
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON)

fetch() {  # fetch <source>: unpacks the source package into $WORK/<source> and prints that folder
  local src=$1
  mkdir -p "$WORK/src-$src"
  flock 8
  (cd "$WORK/src-$src" && apt-get "${APT_OPTS[@]}" source "$src/$SUITE" >&2) || die "apt-get source $src failed"
  flock -u 8
  find "$WORK/src-$src" -mindepth 1 -maxdepth 1 -type d | head -1
}

cmake_dep() {  # cmake_dep <name> <source dir> [cmake args]: configure, build and install one CMake project
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$WORK/build-$name" "${CMAKE_DEP[@]}" "$@" >"$WORK/$name.log" 2>&1 ||
    die "$name: configure failed (tail of the log follows)$(tail -20 "$WORK/$name.log")"
  cmake --build "$WORK/build-$name" -j "$JOBS" >>"$WORK/$name.log" 2>&1 ||
    die "$name: build failed$(tail -30 "$WORK/$name.log")"
  cmake --install "$WORK/build-$name" >>"$WORK/$name.log" 2>&1 || die "$name: install failed"
}

say "SQLite (${DSC[sqlite3]})"
d=$(fetch sqlite3)
# The amalgamation is generated with the host's compiler and tclsh, then compiled for Windows with
# the compile-time options Debian's own build uses.
(cd "$d" && ./configure --disable-tcl >"$WORK/sqlite-configure.log" 2>&1 && make sqlite3.c >"$WORK/sqlite-amalgamation.log" 2>&1) ||
  die "SQLite: making the amalgamation failed$(tail -20 "$WORK/sqlite-amalgamation.log" 2>/dev/null)"
mapfile -t SQLITE_OPTS < <(grep -o -- '-DSQLITE_[A-Za-z0-9_]*\(=[A-Za-z0-9_]*\)\?' "$d/debian/rules" | sort -u)
say "  options from debian/rules: ${SQLITE_OPTS[*]}"
$CC_WIN -O2 -c "${SQLITE_OPTS[@]}" -o "$WORK/sqlite3.o" "$d/sqlite3.c"
$HOST-ar rcs "$STAGE/lib/libsqlite3.a" "$WORK/sqlite3.o"
cp "$d/sqlite3.h" "$d/sqlite3ext.h" "$STAGE/include/"

say "zstd (${DSC[libzstd]})"
d=$(fetch libzstd)
cmake_dep zstd "$d/build/cmake" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF \
  -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=ON

say "simdjson (${DSC[simdjson]})"
d=$(fetch simdjson)
cmake_dep simdjson "$d" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_BUILD_STATIC=ON -DSIMDJSON_ENABLE_THREADS=ON

say "fmt (${DSC[fmtlib]})"
d=$(fetch fmtlib)
cmake_dep fmt "$d" -DFMT_TEST=OFF -DFMT_DOC=OFF

say "OpenSSL (${DSC[openssl]})"
d=$(fetch openssl)
(cd "$d" && ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$HOST- --prefix="$STAGE" \
  --libdir=lib CC=gcc-posix CXX=g++-posix >"$WORK/openssl.log" 2>&1 &&
  make -j "$JOBS" build_sw >>"$WORK/openssl.log" 2>&1 && make install_sw >>"$WORK/openssl.log" 2>&1) ||
  die "OpenSSL failed$(tail -30 "$WORK/openssl.log")"

say "cpp-httplib (${DSC[cpp-httplib]})"
d=$(fetch cpp-httplib)
# The whole header: the installed Debian header is the split form that needs its Linux library.
cp "$d/httplib.h" "$STAGE/include/"
version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$d/httplib.h")
cat >"$STAGE/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$STAGE
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: $version
Requires: openssl zlib
Libs: -lws2_32 -lcrypt32
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT
EOF
# zlib comes from Debian's mingw-w64 package; pkg-config finds it through the prefix.
cat >"$STAGE/lib/pkgconfig/zlib.pc" <<EOF
prefix=/usr/$HOST
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: zlib
Description: zlib compression library
Version: $(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' /usr/$HOST/include/zlib.h)
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF

say "GoogleTest (libgtest-dev $(dpkg-query -W -f='${Version}' libgtest-dev))"
cmake_dep googletest /usr/src/googletest -DBUILD_GMOCK=ON -Dgtest_force_shared_crt=ON

say "nlohmann-json (the installed header)"
cp -r /usr/include/nlohmann "$STAGE/include/"
cp -r /usr/share/cmake/nlohmann_json "$STAGE/share/cmake/"

# Pkg-config and CMake files name the stage folder; they are rewritten for the final place.
mkdir -p "$CACHE"
rm -rf "$PREFIX"
find "$STAGE" \( -name '*.pc' -o -name '*.cmake' \) -print0 | xargs -0 -r sed -i "s|$STAGE|$PREFIX|g"
printf '%s' "$KEYTEXT" >"$STAGE/.sources"
mv "$STAGE" "$PREFIX"
touch "$PREFIX/.complete"
say "ready: $PREFIX"
prune_other_prefixes
echo "$PREFIX"
