#!/usr/bin/env bash
# A 4 MiB range of a kept video into the page, in one run on the same bytes: fetch() by Range from the
# loopback video endpoint (what media elements play from) and through the lwvideo scheme, vs fetch() of
# the same bytes from the stand-in service over loopback HTTPS (goal: endpoint ratio <= 1.2). Timed in the
# page, RUNS rounds (default 9) after a warm-up, rotating the order; the medians are compared.
# Builds what it needs in the Release tree $LW_BUILD_DIR (default build-bench/, configured like
# bench/run.sh does when it is not there yet) and brings its own display, bus and service: DISPLAY is
# not needed.
# Usage: bench/video_side_by_side.sh
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup video-side build-bench
runs=${RUNS:-9}

release_target lw_video_range_driver
driver=$build/bench/lw_video_range_driver

run_driver "$driver" --runs="$runs"
