#!/bin/sh
# Renders icon.svg at each icon size (gdk-pixbuf's SVG loader) and packs the images into the
# multi-size icon.ico beside it (ImageMagick). Run it after changing icon.svg; both files are kept.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pngs=""
for size in 16 24 32 48 64 128 256; do
  gdk-pixbuf-thumbnailer -s "$size" "$here/icon.svg" "$work/icon-$size.png"
  pngs="$pngs $work/icon-$size.png"
done
# shellcheck disable=SC2086
convert $pngs "$work/icon.ico"
mv "$work/icon.ico" "$here/icon.ico"
