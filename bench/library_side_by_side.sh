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

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup library-side build-bench
runs=${RUNS:-5}
items=${ITEMS:-10000}

release_target lw_library_driver
run_driver "$build/bench/lw_library_driver" --runs="$runs" --items="$items"
