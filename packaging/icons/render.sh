#!/usr/bin/env bash
# Renders the PNG sizes of the app icon from its SVG (needs rsvg-convert, Debian librsvg2-bin), and the
# symbolic icon's encoded PNGs (gtk-encode-symbolic-svg, Debian libgtk-3-bin): with those GTK draws the
# sidebar's flag without loading librsvg, which keeps about 6 MiB of it out of the app's memory.
# The PNGs are committed; run this after changing an SVG.
set -euo pipefail
cd "$(dirname "$0")/hicolor"
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" scalable/apps/app.lapwarden.Desktop.svg -o "${size}x${size}/apps/app.lapwarden.Desktop.png"
done
for size in 16 24 32 48 64; do
  mkdir -p "${size}x${size}/apps"
  gtk-encode-symbolic-svg -o "${size}x${size}/apps" symbolic/apps/app.lapwarden.Desktop-symbolic.svg "${size}x${size}"
done
