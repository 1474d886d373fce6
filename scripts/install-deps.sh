#!/usr/bin/env bash
# Installs every Debian 12 package the app, its tests and its benchmarks need.
# Uses sudo when not run as root.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libcurl4-openssl-dev libsecret-1-dev
  libayatana-appindicator3-dev libnotify-dev libblkid-dev
  nlohmann-json3-dev libicu-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # a second compiler: the unit tests also run built with clang under AddressSanitizer, and libFuzzer
  clang-15 libfuzzer-15-dev
  # runtime: kept videos play through WebKit's GStreamer player; GTK loads the theme's SVG icons (the
  # menus' check marks) through the SVG image loader
  gstreamer1.0-plugins-good gstreamer1.0-libav librsvg2-common
  # tests: virtual display, window manager, private session bus, keyring, input, card images
  xvfb xauth openbox dbus dbus-bin libglib2.0-bin gnome-keyring libgcr-3-dev xdotool x11-utils imagemagick
  fusefat dosfstools mtools bindfs util-linux openssl curl desktop-file-utils
  # tests: the Wayland session (headless mutter); AT-SPI to read and drive windows there and under X11
  mutter at-spi2-core libatspi2.0-dev libx11-dev libxkbcommon-dev
  # packaging: the Debian package and its validators; rendering the app icon
  dpkg-dev appstream librsvg2-bin
  # dpkg-shlibdeps (cpack's Debian dependencies) reads binaries with file(1); minimal roots lack it
  file
  # tests: a small H.264 clip for the media element tests and the video benchmark
  ffmpeg
  # benchmarks: whole-process peak memory; tests: strace kills the app at chosen system calls (the
  # crash-point sweep, whose checks are in Python) or holds them back (a slow disk)
  time strace python3
)

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "All required packages are installed."
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
