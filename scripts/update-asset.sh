#!/usr/bin/env bash
# Makes the Linux release assets that the self-update downloads, from a built tree: the program
# folder as `cmake --install` lays it out (the executables beside their resources), packed with
# its contents at the top, and its SHA-256 line beside it. The asset's name is the build setting
# VIREON_UPDATE_LINUX_ASSET.
#   scripts/update-asset.sh [build-dir (build-release)] [out-dir (<build-dir>/packages)]
set -euo pipefail
build=${1:-build-release}
out=${2:-$build/packages}
cache="$build/CMakeCache.txt"
[ -f "$cache" ] || { echo "update-asset: no configured build in $build" >&2; exit 2; }
asset=$(sed -n 's/^VIREON_UPDATE_LINUX_ASSET:[A-Z]*=//p' "$cache")
[ -n "$asset" ] || { echo "update-asset: $cache names no VIREON_UPDATE_LINUX_ASSET" >&2; exit 2; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root" >/dev/null
[ -x "$root/lib/vireon/vireon" ] || { echo "update-asset: the install holds no lib/vireon/vireon (build the program first)" >&2; exit 1; }
mkdir -p "$out"
tar -czf "$out/$asset" --owner=0 --group=0 -C "$root/lib/vireon" .
(cd "$out" && sha256sum "$asset" > "$asset.sha256")
echo "update-asset: $out/$asset and $asset.sha256"
