#!/usr/bin/env bash
# The main window and the tray, in one run of the real app on a private desktop (bench/windows_bench_driver):
#   a sidebar refresh and a route change against the page's own work (goal: within one frame, 16.7 ms),
#   the idle app with its window closed over IDLE seconds (default 60; goal: no CPU time at all) beside a
#   bare WebKitGTK window hidden after its load, each with the threads that ran, and the
#   UI process's resident memory against a bare WebKitGTK window showing the same page (goal: <= 1.2).
# Builds what it needs in the Release tree $LW_BUILD_DIR (default build-bench/, configured like bench/run.sh
# does when it is not there yet); DISPLAY is not needed.
# Usage: bench/windows_side_by_side.sh        (RUNS, default 15; IDLE, default 60)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${LW_BUILD_DIR:-$repo/build-bench}
runs=${RUNS:-15}
idle=${IDLE:-60}

work=$(mktemp -d "${TMPDIR:-/tmp}/lw-windows-side-XXXXXX")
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
quietly cmake --build "$build" --target lw_windows_driver

env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$work" "$build/bench/lw_windows_driver" --runs="$runs" \
  --idle-seconds="$idle" &
driver_pid=$!
status=0
wait "$driver_pid" || status=$?
driver_pid=
exit "$status"
