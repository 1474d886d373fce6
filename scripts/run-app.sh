#!/usr/bin/env bash
# Installs what is missing of what the app needs, builds, starts the stand-in service on loopback and the app against it.
#
#   scripts/run-app.sh [--exit-after-screenshot]
#
# The app runs with a development profile of its own (settings, data, caches and kept videos under the
# build folder), so it never mixes with an installed copy's files or the user's videos. It uses the
# session it is started in, Wayland (WAYLAND_DISPLAY) or X11 (DISPLAY); with neither it starts a virtual
# display (Xvfb with openbox) and a private session bus, saves a screenshot of the main window once the
# page has loaded and prints its path; --exit-after-screenshot then stops, otherwise Ctrl+C does.
# Run again while that app runs, it brings the app's window back and ends, as a second launch of an
# installed app does: it starts nothing else and leaves the first run's logs alone.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LW_BUILD_DIR:-$repo/build}
run=$build/run-app
exit_after_screenshot=false
for arg in "$@"; do
  case $arg in
    --exit-after-screenshot) exit_after_screenshot=true ;;
    *) echo "usage: scripts/run-app.sh [--exit-after-screenshot]" >&2; exit 2 ;;
  esac
done

# A run of this profile already going: hand over to it, in its session, as a second launch does.
if [ -f "$run/session.env" ] && app_pid=$(cat "$run/app.pid" 2>/dev/null) && kill -0 "$app_pid" 2>/dev/null; then
  # shellcheck disable=SC1091
  source "$run/session.env"
  echo "Lapwarden is already running (pid $app_pid): bringing its window back."
  XDG_CONFIG_HOME=$run/profile/config XDG_DATA_HOME=$run/profile/data XDG_CACHE_HOME=$run/profile/cache \
    "$build/bin/lapwarden" --service="$LW_RUN_SERVICE" --service-certificate="$LW_RUN_CERTIFICATE"
  exit $?
fi

bash "$repo/scripts/install-deps.sh" --app
# Only the app's packages are promised here, so a new build folder leaves out the tests and benchmarks
# (their libraries come with scripts/test.sh, which turns them on); one that has them keeps them.
configure=(-DCMAKE_BUILD_TYPE=Debug)
[ -f "$build/CMakeCache.txt" ] || configure+=(-DLW_BUILD_TESTS=OFF -DLW_BUILD_BENCH=OFF)
cmake -S "$repo" -B "$build" -G Ninja "${configure[@]}" >/dev/null
cmake --build "$build" --target lapwarden lapwarden-service

mkdir -p "$run/service" "$run/profile/config" "$run/profile/data" "$run/profile/cache" "$run/profile/videos"
# Kept videos go to the profile's own videos folder, not the user's.
printf 'XDG_VIDEOS_DIR="%s"\n' "$run/profile/videos" > "$run/profile/config/user-dirs.dirs"
# Files this run waits for must not be left over from the last one.
rm -f "$run/service/ready.json" "$run/reports.jsonl" "$run/session.env" "$run/app.pid"
pids=()
cleanup() {
  # Stop what this script started, newest first, each by its own pid.
  for (( i=${#pids[@]}-1; i>=0; i-- )); do kill "${pids[$i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "$run/session.env" "$run/app.pid"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=lib/desktop_session.sh
source "$repo/scripts/lib/desktop_session.sh"

headless=false
[ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && headless=true

# The service. Headless runs also turn on its test reports: the page's "loaded" report is what tells
# this script when to take the screenshot.
ready=$run/service/ready.json
reports=$run/reports.jsonl
service_args=(--state-dir="$run/service" --port=0 --ready-file="$ready")
if $headless; then
  : > "$reports"
  service_args+=(--test-pages --report-file="$reports")
fi
"$build/bin/lapwarden-service" "${service_args[@]}" > "$run/service.log" 2>&1 &
pids+=($!)
wait_for 20 "the service" test -s "$ready"
port=$(grep -o '"https_port":[0-9]*' "$ready" | cut -d: -f2)
certificate=$(grep -o '"certificate":"[^"]*"' "$ready" | cut -d'"' -f4)
echo "Stand-in service: https://localhost:$port (certificate $certificate)"

if $headless; then
  echo "No DISPLAY or WAYLAND_DISPLAY: starting a virtual display (Xvfb with openbox) and a private session bus."
  start_private_desktop "$run"
  echo "Display $DISPLAY"
elif [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Wayland display $WAYLAND_DISPLAY"
else
  echo "Display $DISPLAY"
fi

XDG_CONFIG_HOME=$run/profile/config XDG_DATA_HOME=$run/profile/data XDG_CACHE_HOME=$run/profile/cache \
  "$build/bin/lapwarden" --service="https://localhost:$port" --service-certificate="$certificate" \
  > "$run/app.log" 2>&1 &
app=$!
pids+=($app)
echo "$app" > "$run/app.pid"
# What a second run needs to reach this one: its session and the service.
{
  for name in DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE; do
    [ -n "${!name:-}" ] && printf 'export %s=%q\n' "$name" "${!name}"
  done
  printf 'LW_RUN_SERVICE=%q\nLW_RUN_CERTIFICATE=%q\n' "https://localhost:$port" "$certificate"
} > "$run/session.env"
echo "Lapwarden is running (pid $app); its output goes to $run/app.log"

if $headless; then
  wait_for 60 "the page to load" grep -q '"kind":"load"' "$reports"
  window=
  find_window() { window=$(xdotool search --onlyvisible --pid "$app" 2>/dev/null | head -n1); [ -n "$window" ]; }
  wait_for 20 "the main window" find_window
  shot=$run/main-window.png
  # The first frame after the load may not be painted yet: a blank capture has one or two colours.
  painted() { import -window "$window" "$shot" 2>/dev/null && [ "$(identify -format %k "$shot")" -gt 2 ]; }
  # The sidebar fills in once the page has answered its session list, just after the load.
  sleep 1
  wait_for 20 "the main window to be painted" painted
  echo "Screenshot of the main window: $shot"
  $exit_after_screenshot && exit 0
fi

echo "Press Ctrl+C to stop."
wait "$app"
