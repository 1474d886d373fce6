#!/usr/bin/env bash
# Builds the Debian package from a configured build tree and checks it: its dependencies, the files a
# desktop install needs, both validators, and that the packaged binary runs from the unpacked tree.
#
#   scripts/check-package.sh [BUILD_DIR]      (default: build/)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${LW_BUILD_DIR:-$repo/build}}
id=app.lapwarden.Desktop
problems=0
bad() { echo "package: $*" >&2; problems=$((problems + 1)); }

rm -f "$build"/lapwarden_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/lapwarden_*.deb)
echo "built $deb"

depends=$(dpkg-deb -f "$deb" Depends)
for need in gstreamer1.0-plugins-good gstreamer1.0-libav librsvg2-common libwebkit2gtk-4.1-0 libgtk-3-0 libayatana-appindicator3-1; do
  [[ ", $depends," == *", $need"[\ ,]* ]] || bad "Depends lacks $need: $depends"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for file in ./usr/bin/lapwarden ./usr/lib/lapwarden/liblapwarden-webext.so \
    ./usr/share/applications/$id.desktop ./usr/share/metainfo/$id.metainfo.xml \
    ./usr/share/icons/hicolor/scalable/apps/$id.svg ./usr/share/icons/hicolor/symbolic/apps/$id-symbolic.svg; do
  grep -qxF "$file" <<<"$contents" || bad "missing $file"
done
for size in 16 24 32 48 64 128 256 512; do
  grep -qxF "./usr/share/icons/hicolor/${size}x${size}/apps/$id.png" <<<"$contents" || bad "missing ${size}px icon"
done
if grep -v '^\./usr/' <<<"$contents" | grep -q .; then bad "files outside /usr"; fi
if grep -q 'lapwarden-service\|lw_.*tests' <<<"$contents"; then bad "test tools in the package"; fi

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/$id.desktop" || bad "desktop-file-validate"
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/$id.metainfo.xml" >/dev/null || bad "appstreamcli validate"
version=$("$unpacked/usr/bin/lapwarden" --version) || bad "the packaged binary does not run"
[[ "$version" == lapwarden\ * ]] || bad "unexpected --version output: $version"

if [ "$problems" -gt 0 ]; then
  echo "package: $problems problem(s)" >&2
  exit 1
fi
echo "package checks passed: $version"
