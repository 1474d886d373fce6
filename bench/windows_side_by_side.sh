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

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup windows-side build-bench
runs=${RUNS:-15}
idle=${IDLE:-60}

release_target lw_windows_driver

run_driver "$build/bench/lw_windows_driver" --runs="$runs" --idle-seconds="$idle"
