#!/usr/bin/env bash
# Installs the Debian 12 packages a command needs, those that are missing, with sudo when not run as root.
#
#   scripts/install-deps.sh --app   building the app and the stand-in service, and running them as
#                                   scripts/run-app.sh does (on a virtual display when there is none)
#   scripts/install-deps.sh --all   that, and the tests, the format check, the package checks and the
#                                   benchmarks (scripts/test.sh, bench/run.sh)
set -euo pipefail

app_packages=(
  # build: the app (its core, the GTK adapters, the web-process extension) and the stand-in service
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libcurl4-openssl-dev libsecret-1-dev
  libayatana-appindicator3-dev libnotify-dev libblkid-dev
  nlohmann-json3-dev libicu-dev libssl-dev
  # runtime: kept videos play through WebKit's GStreamer player; GTK loads the theme's SVG icons (the
  # menus' check marks) through the SVG image loader
  gstreamer1.0-plugins-good gstreamer1.0-libav librsvg2-common
  # run-app.sh without a display: a virtual display, its window manager (xprop says when it is up), a
  # private session bus, and the main window found and captured for the screenshot
  xvfb openbox x11-utils dbus dbus-bin xdotool imagemagick
)

test_packages=(
  git
  # the tests, the fuzz targets and the benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # a second compiler: the unit tests also run built with clang under AddressSanitizer, and libFuzzer
  clang-15 libfuzzer-15-dev
  # the format check: Debian's clang-format 14
  clang-format
  # tests: X11 sessions, the bus's command-line client, keyring, card images
  xauth libglib2.0-bin gnome-keyring libgcr-3-dev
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

case "${1:-}" in
  --app) packages=("${app_packages[@]}") ;;
  --all) packages=("${app_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/install-deps.sh --app|--all" >&2; exit 2 ;;
esac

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
  echo "All required packages are installed (${1#--})."
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
