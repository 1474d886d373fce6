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

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup read-side build-bench
runs=${RUNS:-9}

release_target lw_read_chunk_driver
driver=$build/bench/lw_read_chunk_driver

args=(--runs="$runs")
[ -n "${CONCURRENT:-}" ] && args=(--concurrent="$CONCURRENT")
run_driver "$driver" "${args[@]}"
