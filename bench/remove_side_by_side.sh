#!/usr/bin/env bash
# The main loop's longest stall while a 4 GiB kept video is removed: the library's removal (its file goes
# once the state without it is on disk, its blocks freed off the main loop) next to the same file
# unlinked on the main loop. The file is written for real (4 GiB of data, flushed), on the file system of $TMPDIR;
# as root the tool drops the caches before each removal, as a video kept days ago has its metadata on
# the device only.
# Each side runs RUNS times (default 5), alternating; the figure is the largest gap between the ticks of
# a 1 ms timer on the GLib main loop, in milliseconds.
# Builds the tool in the Release tree $LW_BUILD_DIR (default build-bench/).
# Usage: bench/remove_side_by_side.sh
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup remove-side build-bench
runs=${RUNS:-5}
bytes=$((4 << 30))
release_target lw_remove_stall
tool=$build/bench/lw_remove_stall

free=$(df --output=avail -B1 "$work" | tail -1)
if [ "$free" -lt $((bytes + (1 << 30))) ]; then
  echo "remove stall: skipped ($(( free >> 20 )) MiB free at $work; needs 5 GiB)"
  exit 0
fi
fstype=$(df --output=fstype "$work" | tail -1)

stall_of() { tee -a "$work/runs.log" | sed 's/.*"stall_ms": *\([0-9.]*\).*/\1/'; }

echo "remove stall side by side ($runs runs each, 4 GiB on $fstype; $(nproc) CPUs)"
ours=(); plain=()
for _ in $(seq "$runs"); do
  rm -rf "$work/library"; mkdir -p "$work/library"
  ours+=("$("$tool" remove "$work/library" "$bytes" | stall_of)")
  rm -rf "$work/library"; mkdir -p "$work/library"
  plain+=("$("$tool" unlink "$work/library" "$bytes" | stall_of)")
done
printf '%-34s %8s ms (min %s, max %s)  vs unlink on the loop %8s ms (min %s, max %s)\n' \
  "longest stall, removing 4 GiB" "$(median "${ours[@]}")" "$(lowest "${ours[@]}")" "$(highest "${ours[@]}")" \
  "$(median "${plain[@]}")" "$(lowest "${plain[@]}")" "$(highest "${plain[@]}")"
if grep -q '"cold": false' "$work/runs.log"; then
  echo "(caches warm: not run as root, the file's metadata stayed in memory; a cold removal stalls longer)"
fi
echo "RATIO remove_stall_ms $(lowest "${ours[@]}") $(median "${ours[@]}") $(highest "${ours[@]}")"
