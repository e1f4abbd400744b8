#!/usr/bin/env bash
# Renders the PNG sizes of the icon from quellmail.svg (needs rsvg-convert, Debian librsvg2-bin).
# Run after changing the SVG and commit the PNGs with it.
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p icons
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" quellmail.svg -o "icons/quellmail-$size.png"
done
