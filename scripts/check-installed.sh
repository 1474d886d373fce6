#!/usr/bin/env bash
# Installs the Debian package that check-package.sh built, with apt as a user would, and runs end-to-end
# tests against the installed /usr/bin/lapwarden: the page's bridge through the installed web extension,
# the sidebar, the tray and the autostart entry it writes, a video played through the GStreamer plugins
# the package depends on, the app living on without windows, and a second launch. Removes the package
# again afterwards.
#
#   scripts/check-installed.sh [BUILD_DIR]      (default: build/; needs its lapwarden_*.deb and e2e tests)
#
# It changes /usr, so it runs only as root and only when asked: CI=true or LW_INSTALL_CHECK=1. Otherwise,
# or when a lapwarden package is already installed, it says why and skips.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${LW_BUILD_DIR:-$repo/build}}

if [ "$(id -u)" -ne 0 ]; then
  echo "installed package: skipped (installing it needs root)"
  exit 0
fi
if [ "${CI:-}" != true ] && [ "${LW_INSTALL_CHECK:-}" != 1 ]; then
  echo "installed package: skipped (it installs to /usr; set LW_INSTALL_CHECK=1 to run it)"
  exit 0
fi
installed() { dpkg-query -W -f='${Status}' lapwarden 2>/dev/null | grep -q 'ok installed'; }
if installed; then
  echo "installed package: skipped (a lapwarden package is already installed; it is left alone)"
  exit 0
fi

deb=$(ls "$build"/lapwarden_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { echo "installed package: no lapwarden_*.deb in $build (run check-package.sh first)" >&2; exit 1; }
e2e=$build/tests/e2e/lw_e2e_tests
[ -x "$e2e" ] || { echo "installed package: $e2e is not built" >&2; exit 1; }

remove() {
  installed || return 0
  dpkg --purge lapwarden > /dev/null || echo "installed package: could not remove it again" >&2
}
trap remove EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$(realpath "$deb")" > "$build/apt-install.log" ||
  { cat "$build/apt-install.log" >&2; echo "installed package: apt-get could not install $deb" >&2; exit 1; }
echo "installed $(dpkg-query -W -f='${Package} ${Version}' lapwarden)"

problems=0
bad() { echo "installed package: $*" >&2; problems=$((problems + 1)); }
[ "$(command -v lapwarden)" = /usr/bin/lapwarden ] || bad "lapwarden is not /usr/bin/lapwarden on PATH"
version=$(/usr/bin/lapwarden --version) || bad "/usr/bin/lapwarden does not run"
echo "$version"
# The installed binary must not reach back into the build tree for anything.
if ldd /usr/bin/lapwarden | grep -q "$build\|not found"; then bad "libraries: $(ldd /usr/bin/lapwarden | grep "$build\|not found")"; fi

tests=(
  BridgeE2e.CommandsAnswerThePageThroughTheShim
  SidebarE2e.ShowsTheServicesGroupsAndKeepsThemWhenTheServiceFails
  TrayE2e.TheMenuReadsAsSpecifiedFollowsThePageAndActsThroughTheAppsActions
  VideoE2e.AVideoElementPlaysAndSeeksAClipWhoseMetadataIsAtTheEnd
  ShellE2e.WithoutWindowsTheAppStaysAndComesBackWithTheSamePage
  WindowE2e.ASecondLaunchHandsItsStartupIdToTheWindowItBringsBack
)
filter=$(IFS=:; echo "${tests[*]}")
LW_E2E_APP=/usr/bin/lapwarden "$e2e" --gtest_filter="$filter" --gtest_brief=1 || bad "end-to-end tests against /usr/bin/lapwarden"

if [ "$problems" -gt 0 ]; then
  echo "installed package: $problems problem(s)" >&2
  exit 1
fi
echo "installed package checks passed"
