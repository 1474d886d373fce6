# shellcheck shell=bash
# What the bench scripts share; each sources it first:
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# It sets `here` (bench/) and `repo`, and gives:
#   bench_setup NAME [BUILD]  build=$LW_BUILD_DIR, else $repo/BUILD (default build); work=a fresh folder
#                             lw-NAME-XXXXXX; pids=(); on every way out (a signal included) the pids are
#                             stopped, last started first, and the work folder is removed
#   release_configure DIR     configures DIR as the Release tree the timings need (no tests)
#   release_target TARGET     builds TARGET in $build, configuring it first when it is new; refuses a
#                             tree that is not Release
#   run_driver PROGRAM ARG... runs a page driver with its own desktop (no DISPLAY) and temporary folders
#                             in $work, and exits with its status
#   now_ms, now_us            the clock in milliseconds, microseconds
#   median, lowest, highest   of the numbers given
#   pair_ratio_line NAME "OURS" "THEIRS"  the line bench/run.sh reads, RATIO name min median max, over the
#                             ratios ours/theirs of two space-separated lists, pair by pair
#   thousandths_line NAME N...  the same line from per-pair ratios given in thousandths
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)

bench_setup() {
  build=${LW_BUILD_DIR:-$repo/${2:-build}}
  work=$(mktemp -d "${TMPDIR:-/tmp}/lw-$1-XXXXXX")
  pids=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM HUP
}

bench_cleanup() {
  local i
  for (( i=${#pids[@]}-1; i>=0; i-- )); do kill "${pids[$i]}" 2>/dev/null || true; done
  for i in "${pids[@]}"; do wait "$i" 2>/dev/null || true; done
  rm -rf "$work"
}

quietly() {  # runs "$@" with its output kept, and shown only when it fails
  "$@" > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; return 1; }
}

# GCC 12's optimiser reports false -Wrestrict and -Wmaybe-uninitialized warnings inside std::string and
# coroutine frames; in this build they stay warnings instead of failing it.
release_configure() {
  cmake -S "$repo" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-Wno-error=restrict -Wno-error=maybe-uninitialized" -DLW_BUILD_TESTS=OFF
}

release_target() {
  [ -f "$build/CMakeCache.txt" ] || quietly release_configure "$build"
  local type; type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ "$type" = Release ] || { echo "$build is a '$type' tree; timing needs a Release one" >&2; exit 2; }
  quietly cmake --build "$build" --target "$1"
}

# The driver's temporary folders (the harness's desktop, home and card) live in the work folder, so
# nothing is left behind even when the driver is stopped midway.
run_driver() {
  env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$work" "$@" &
  pids+=($!)
  local status=0
  wait "${pids[-1]}" || status=$?
  unset 'pids[-1]'
  exit "$status"
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
now_us() { echo $(( $(date +%s%N) / 1000 )); }
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
lowest() { printf '%s\n' "$@" | sort -n | head -1; }
highest() { printf '%s\n' "$@" | sort -n | tail -1; }

pair_ratio_line() {
  local name=$1 ours theirs
  read -r -a ours <<< "$2"
  read -r -a theirs <<< "$3"
  local ratios=() i
  for i in "${!ours[@]}"; do
    ratios+=("$(awk -v a="${ours[$i]}" -v b="${theirs[$i]}" 'BEGIN { if (b == 0) b = 1; printf "%.3f", a / b }')")
  done
  printf 'RATIO %s %s %s %s\n' "$name" "$(lowest "${ratios[@]}")" "$(median "${ratios[@]}")" "$(highest "${ratios[@]}")"
}

thousandths_line() {
  local name=$1; shift
  awk -v lo="$(lowest "$@")" -v mid="$(median "$@")" -v hi="$(highest "$@")" -v n="$name" \
    'BEGIN { printf "RATIO %s %.3f %.3f %.3f\n", n, lo / 1000, mid / 1000, hi / 1000 }'
}
