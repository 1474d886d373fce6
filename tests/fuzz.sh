#!/usr/bin/env bash
# Runs every libFuzzer target for a given time, all at once, each on its seed corpus (tests/fuzz/corpus/NAME)
# and a working corpus of its own, and prints each target's executions and whether it found a crash.
#   tests/fuzz.sh [SECONDS]            (default 60; LW_FUZZ_BUILD_DIR defaults to build-fuzz/)
#   FUZZ_TARGETS="logger_header settings" tests/fuzz.sh 600
# Builds the targets with clang first. A crash leaves its input in the work folder and fails the run.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$here/..
seconds=${1:-60}
build=${LW_FUZZ_BUILD_DIR:-$repo/build-fuzz}
work=${FUZZ_WORK:-$build/fuzz-work}

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-15 \
  -DCMAKE_CXX_COMPILER=clang++-15 -DLW_FUZZ=ON -DLW_BUILD_TESTS=OFF -DLW_BUILD_BENCH=OFF > /dev/null || exit 1
cmake --build "$build" --target lw_fuzz_targets > /dev/null || exit 1

targets=${FUZZ_TARGETS:-$(cd "$repo/tests/fuzz" && ls ./*_fuzz.cpp | sed 's|^\./||; s|_fuzz\.cpp$||')}
pids=()
for t in $targets; do
  mkdir -p "$work/$t/corpus" "$work/$t/crashes"
  "$build/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="$work/$t/crashes/" "$work/$t/corpus" "$repo/tests/fuzz/corpus/$t" \
    > "$work/$t/log" 2>&1 &
  pids+=($!)
done
status=0
i=0
for t in $targets; do
  wait "${pids[$i]}"; rc=$?; i=$((i + 1))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log" | tail -1)
  if [ "$rc" -eq 0 ]; then verdict="no crash"; else verdict="CRASH (see $work/$t/crashes, $work/$t/log)"; status=1; fi
  printf '%-16s %12s executions in %ss  %s\n' "$t" "${runs:-?}" "$seconds" "$verdict"
done
exit $status
