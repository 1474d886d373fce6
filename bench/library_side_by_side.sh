#!/usr/bin/env bash
# A kept library of 10,000 uploaded items against an empty one, in the real app (bench/library_bench_driver):
# the launch to the page's load (goal: <= 1.5 x empty + 0.3 s), a keep's and a remove's reply timed in the
# page (goal: <= 2 x empty + 150 ms), kept_list's reply (goal: <= 50 ms) and a 64 MiB upload (goal:
# <= 1.5 x empty). RUNS rounds (default 5), the two libraries alternating; medians compared.
# Builds what it needs in the Release tree $LW_BUILD_DIR (default build-bench/, configured like
# bench/run.sh does when it is not there yet) and brings its own display, bus and service: DISPLAY is
# not needed.
# Usage: bench/library_side_by_side.sh       (RUNS; ITEMS, default 10000)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${LW_BUILD_DIR:-$repo/build-bench}
runs=${RUNS:-5}
items=${ITEMS:-10000}

# The driver's temporary folders (the harness's desktop, home and card) live in one folder of this
# script, so nothing is left behind even when the driver is stopped midway.
work=$(mktemp -d "${TMPDIR:-/tmp}/lw-library-side-XXXXXX")
driver_pid=
cleanup() {
  if [ -n "$driver_pid" ]; then
    kill "$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

quietly() {  # runs "$@" with its output kept, and shown only when it fails
  "$@" > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; return 1; }
}
if [ ! -f "$build/CMakeCache.txt" ]; then
  quietly cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-Wno-error=restrict -Wno-error=maybe-uninitialized" -DLW_BUILD_TESTS=OFF
fi
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$type" = Release ] || { echo "$build is a '$type' tree; timing needs a Release one" >&2; exit 2; }
quietly cmake --build "$build" --target lw_library_driver
driver=$build/bench/lw_library_driver

args=(--runs="$runs" --items="$items")
env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$work" "$driver" "${args[@]}" &
driver_pid=$!
status=0
wait "$driver_pid" || status=$?
driver_pid=
exit "$status"
