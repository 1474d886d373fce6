#!/usr/bin/env bash
# Renders the PNG sizes of the app icon from its SVG (needs rsvg-convert, Debian librsvg2-bin).
# The PNGs are committed; run this after changing the SVG.
set -euo pipefail
cd "$(dirname "$0")/hicolor"
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" scalable/apps/app.lapwarden.Desktop.svg -o "${size}x${size}/apps/app.lapwarden.Desktop.png"
done
