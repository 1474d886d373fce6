#!/usr/bin/env bash
# Bytes into the page, in one run on the same 32 MiB: invoke('read_chunk') to its ArrayBuffer (the app
# hands the bytes to the web process through a memfd) vs fetch() of the same file from the stand-in
# service over loopback HTTPS to arrayBuffer() (goal: ratio <= 0.2). Timed in the page, RUNS rounds
# (default 9) after a warm-up, alternating; the medians are compared.
# Builds what it needs in the Release tree $LW_BUILD_DIR (default build-bench/, configured like
# bench/run.sh does when it is not there yet) and brings its own display, bus and service: DISPLAY is
# not needed.
# With CONCURRENT=C it instead starts C calls of 32 MiB at once from the page and prints the UI process's
# resident memory at idle and at its peak (goal: under 300 MiB above idle) and that every call was answered.
# Usage: bench/read_chunk_side_by_side.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${LW_BUILD_DIR:-$repo/build-bench}
runs=${RUNS:-9}

# The driver's temporary folders (the harness's desktop, home and card) live in one folder of this
# script, so nothing is left behind even when the driver is stopped midway.
work=$(mktemp -d "${TMPDIR:-/tmp}/lw-read-side-XXXXXX")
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
quietly cmake --build "$build" --target lw_read_chunk_driver
driver=$build/bench/lw_read_chunk_driver

args=(--runs="$runs")
[ -n "${CONCURRENT:-}" ] && args=(--concurrent="$CONCURRENT")
env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$work" "$driver" "${args[@]}" &
driver_pid=$!
status=0
wait "$driver_pid" || status=$?
driver_pid=
exit "$status"
