#!/usr/bin/env bash
# The importer's work next to the standard tool doing the same work, on the same inputs, in one run:
#   file_info of a 300 MiB file          vs  openssl dgst -sha256        (goal: ratio <= 1.05)
#     and its peak memory (whole process, GNU time) above the same tool on an empty file (goal: <= 16 MiB)
#   scan of a 20,000-entry card tree     vs  find listing size and mtime  (goal: ratio <= 0.6)
# Each side runs RUNS times (default 9) after a warm-up, alternating; the medians are compared, and each
# comparison also prints the spread of the pairs' ratios as "RATIO name min median max" (bench/run.sh).
# Usage: bench/import_side_by_side.sh [path to lw_import_tool]
#   (default: $LW_BUILD_DIR/bench/lw_import_tool, LW_BUILD_DIR defaulting to build/)
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup import-side
tool=${1:-$build/bench/lw_import_tool}
runs=${RUNS:-9}
[ -x "$tool" ] || { echo "lw_import_tool not found at $tool (build the lw_import_tool target)" >&2; exit 2; }

elapsed_us() {  # runs "$@" with its output discarded, prints microseconds
  local start; start=$(now_us)
  "$@" > /dev/null
  echo $(( $(now_us) - start ))
}

# compare <name> <label> <goal> -- ours... -- theirs...
compare() {
  local name=$1 label=$2 goal=$3; shift 4
  local ours=() theirs=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done; shift
  theirs=("$@")
  "${ours[@]}" > /dev/null; "${theirs[@]}" > /dev/null  # warm the page and dentry caches
  local a=() b=()
  for _ in $(seq "$runs"); do
    a+=("$(elapsed_us "${ours[@]}")")
    b+=("$(elapsed_us "${theirs[@]}")")
  done
  local ma mb; ma=$(median "${a[@]}"); mb=$(median "${b[@]}")
  local ratio; ratio=$(awk -v a="$ma" -v b="$mb" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }')
  local verdict; verdict=$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r <= g) ? "meets" : "misses" }')
  printf '%-34s %8.1f ms  vs %8.1f ms   ratio %s  (goal <= %s: %s)\n' "$label" "$(( ma / 100 ))e-1" \
    "$(( mb / 100 ))e-1" "$ratio" "$goal" "$verdict"
  pair_ratio_line "$name" "${a[*]}" "${b[*]}"
}

# A 300 MiB file of random bytes with a logger header in front.
big=$work/run.xrk
head -c 314572800 /dev/urandom > "$big"
printf '<hCNF<hRCR?\x0b\x00\x00\x00?>Ayla Brandt' | dd of="$big" conv=notrunc status=none
ours_sha=$("$tool" info "$big" | sed 's/.*"sha256":"\([0-9a-f]*\)".*/\1/')
openssl_sha=$(openssl dgst -sha256 -r "$big" | cut -d' ' -f1)
[ "$ours_sha" = "$openssl_sha" ] || { echo "digests differ: $ours_sha vs $openssl_sha" >&2; exit 1; }

# A card of 20,000 entries: clips with thumbnails, logger day folders, loose text files.
card=$work/card
mkdir -p "$card/DCIM" "$card/LOGS"
for f in $(seq 100 119); do
  d=$card/DCIM/${f}CLIPS; mkdir "$d"
  for i in $(seq 0 399); do printf x > "$d/C$f$i.MP4"; done
  for i in $(seq 0 99); do printf x > "$d/C$f$i.THM"; done
done
exts=(xrk csv vbo txt)
for day in $(seq 0 39); do
  d=$card/LOGS/day$day; mkdir "$d"
  for i in $(seq 0 247); do printf x > "$d/s$i.${exts[i % 4]}"; done
done
entries=$(find "$card" -mindepth 1 | wc -l)
for i in $(seq 1 $(( 20000 - entries ))); do printf x > "$card/readme$i.txt"; done
[ "$(find "$card" -mindepth 1 | wc -l)" -eq 20000 ] || { echo "card tree is not 20,000 entries" >&2; exit 1; }

# find lists the same files the scan keeps: the data and video extensions, regular, not empty.
find_same=(find "$card" -type f -size +0c
  \( -iname '*.xrk' -o -iname '*.xrz' -o -iname '*.vbo' -o -iname '*.csv'
  -o -iname '*.mp4' -o -iname '*.mov' -o -iname '*.m4v' -o -iname '*.mkv' -o -iname '*.avi' \)
  -printf '%s %T@ %p\n')
ours_files=$("$tool" scan "$card" | wc -l)
find_files=$("${find_same[@]}" | wc -l)
[ "$ours_files" -eq "$find_files" ] || { echo "scan kept $ours_files files, find listed $find_files" >&2; exit 1; }

echo "importer side by side ($runs runs each, medians; $(nproc) CPUs)"
compare file_info "file_info, 300 MiB" 1.05 -- "$tool" info "$big" -- openssl dgst -sha256 "$big"
compare scan "scan, 20,000 entries ($ours_files files)" 0.6 -- "$tool" scan "$card" -- "${find_same[@]}"

# Peak resident memory of the whole process: file_info of the 300 MiB file against an empty file.
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -1; }
: > "$work/empty.xrk"
idle=$(peak_kb "$tool" info "$work/empty.xrk")
busy=$(peak_kb "$tool" info "$big")
theirs=$(peak_kb openssl dgst -sha256 "$big")
above=$(( (busy - idle) / 1024 ))
printf '%-34s %6s KiB vs idle %s KiB: %s MiB above idle (goal <= 16: %s); openssl %s KiB\n' \
  "file_info peak memory" "$busy" "$idle" "$above" "$([ "$above" -le 16 ] && echo meets || echo misses)" "$theirs"
