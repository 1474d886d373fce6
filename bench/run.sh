#!/usr/bin/env bash
# Builds a Release tree in build-bench/ and runs every benchmark: each bench/*_bench program (Google
# Benchmark) and each bench/*_side_by_side.sh script, which time the app's work against a standard tool
# and print ratios. Side-by-side scripts find the binaries through $LW_BUILD_DIR.
#
# At the end it prints one table of the speed figures, each as min / median / max over the interleaved
# runs of its script, with the machine's load while that script ran, so a noisy run shows as noise.
# A script contributes a row by printing a line of this form on its standard output:
#
#   RATIO <name> <min> <median> <max>
#
# <name> is one word from the table below; the three figures are plain decimals (a ratio of the app's
# figure to the standard tool's, one per interleaved pair; for invoke_ms and library_list_ms
# milliseconds per call, for remove_stall_ms milliseconds; the other library_* rows a big library's
# figure over the budget its empty library's figure sets). The verdict is taken on the median. A name
# the table does not know is listed after it, without a goal.
#
# Usage: bench/run.sh            everything, then the table
#        bench/run.sh --table    only the scripts that feed the table (RUNS applies to each of them;
#                                LW_TABLE_SCRIPTS="import_side_by_side.sh ..." runs fewer of them)
set -uo pipefail

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
export LW_BUILD_DIR=${LW_BUILD_DIR:-$repo/build-bench}
table_only=false
[ "${1:-}" = --table ] && table_only=true

# name | what is compared | goal: "<= x" or ">= x", on the median
rows=(
  "upload_throughput|upload 512 MiB in 8 MiB PUTs, throughput vs curl|>= 0.95"
  "upload_cpu|upload 512 MiB, client CPU time vs curl's|<= 1.3"
  "keep|keep 1 GiB (copy, fsync, rename) vs dd bs=4M conv=fsync|<= 1.1"
  "launch|launch to first page load vs bare WebKitGTK, same page|<= 1.03"
  "read_chunk|read_chunk 32 MiB into the page vs fetch()|<= 0.2"
  "invoke_ms|invoke round trip (desktop_info), ms per call|<= 0.4"
  "scan|drive scan, 20,000 entries, vs find -printf|<= 0.6"
  "remove_stall_ms|main loop's longest stall removing a 4 GiB kept video, ms|<= 16"
  "library_launch|launch, 10,000 kept items, over 1.5 x empty + 0.3 s|<= 1"
  "library_keep|keep reply, 10,000 kept items, over 2 x empty + 150 ms|<= 1"
  "library_remove|remove reply, 10,000 kept items, over 2 x empty + 150 ms|<= 1"
  "library_list_ms|kept_list reply, 10,000 kept items, ms|<= 50"
  "library_upload|64 MiB upload, 10,000 kept items vs empty|<= 1.5"
)
# The scripts whose RATIO lines make the table (LW_TABLE_SCRIPTS, space-separated, picks fewer).
read -r -a table_scripts <<< "${LW_TABLE_SCRIPTS:-kept_side_by_side.sh bridge_side_by_side.sh read_chunk_side_by_side.sh import_side_by_side.sh remove_side_by_side.sh library_side_by_side.sh}"

bash "$repo/scripts/install-deps.sh" --all || exit 1
release_configure "$LW_BUILD_DIR" || exit 1
cmake --build "$LW_BUILD_DIR" || exit 1

figures=$(mktemp "${TMPDIR:-/tmp}/lw-bench-figures-XXXXXX")
trap 'rm -f "$figures" "$figures.log"' EXIT
load1() { cut -d' ' -f1 /proc/loadavg; }

failed=()
if ! $table_only; then
  for program in "$LW_BUILD_DIR"/bench/*_bench; do
    [ -x "$program" ] || continue
    printf '\n==== %s ====\n' "$(basename "$program")"
    "$program" || failed+=("$(basename "$program")")
  done
fi
for script in "$repo"/bench/*_side_by_side.sh; do
  [ -f "$script" ] || continue
  name=$(basename "$script")
  if $table_only && [[ " ${table_scripts[*]} " != *" $name "* ]]; then continue; fi
  printf '\n==== %s ====\n' "$name"
  before=$(load1)
  # The script's output is shown as it comes; its RATIO lines are kept with the load around the run.
  bash "$script" | tee "$figures.log" || failed+=("$name")
  after=$(load1)
  grep '^RATIO ' "$figures.log" | sed "s|\$| $before $after|" >> "$figures"
  rm -f "$figures.log"
done

# One row: name, label, goal, then what the scripts printed for that name (the last line wins).
row() {
  local name=$1 label=$2 goal=$3
  local line; line=$(grep "^RATIO $name " "$figures" | tail -1)
  if [ -z "$line" ]; then
    printf '%-56s %8s %8s %8s  %-8s %-9s %s\n' "$label" - - - "$goal" "" "not measured"
    return
  fi
  # shellcheck disable=SC2086
  set -- $line
  local min=$3 med=$4 max=$5 before=$6 after=$7
  local verdict; verdict=$(awk -v m="$med" -v g="$goal" 'BEGIN {
    split(g, p, " "); ok = (p[1] == "<=") ? (m <= p[2]) : (m >= p[2]); print ok ? "meets" : "misses" }')
  printf '%-56s %8s %8s %8s  %-8s %-9s load %s→%s\n' "$label" "$min" "$med" "$max" "$goal" "$verdict" \
    "$before" "$after"
}

printf '\n==== one table (%s CPUs; min / median / max over interleaved runs; verdict on the median) ====\n' \
  "$(nproc)"
printf '%-56s %8s %8s %8s  %-8s %-9s %s\n' "work" min median max goal verdict "1-min load during the script"
known=()
for entry in "${rows[@]}"; do
  IFS='|' read -r name label goal <<< "$entry"
  known+=("$name")
  row "$name" "$label" "$goal"
done
while read -r _ name min med max before after; do
  [[ " ${known[*]} " == *" $name "* ]] && continue
  printf '%-56s %8s %8s %8s  %-8s %-9s load %s→%s\n' "$name" "$min" "$med" "$max" "" "" "$before" "$after"
done < <(grep '^RATIO ' "$figures" | awk '!seen[$2]++')

if [ ${#failed[@]} -gt 0 ]; then
  echo; echo "FAILED: ${failed[*]}"; exit 1
fi
