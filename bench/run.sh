#!/usr/bin/env bash
# Builds a Release tree in build-bench/ and runs every benchmark: each bench/*_bench program (Google
# Benchmark) and each bench/*_side_by_side.sh script, which time the app's work against a standard tool
# and print ratios. Side-by-side scripts find the binaries through $LW_BUILD_DIR.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export LW_BUILD_DIR=${LW_BUILD_DIR:-$repo/build-bench}

bash "$repo/scripts/install-deps.sh" || exit 1
# GCC 12's optimiser reports false -Wrestrict and -Wmaybe-uninitialized warnings inside std::string and
# coroutine frames; in this build they stay warnings instead of failing it.
cmake -S "$repo" -B "$LW_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="-Wno-error=restrict -Wno-error=maybe-uninitialized" -DLW_BUILD_TESTS=OFF || exit 1
cmake --build "$LW_BUILD_DIR" || exit 1

failed=()
for program in "$LW_BUILD_DIR"/bench/*_bench; do
  [ -x "$program" ] || continue
  printf '\n==== %s ====\n' "$(basename "$program")"
  "$program" || failed+=("$(basename "$program")")
done
for script in "$repo"/bench/*_side_by_side.sh; do
  [ -f "$script" ] || continue
  printf '\n==== %s ====\n' "$(basename "$script")"
  bash "$script" || failed+=("$(basename "$script")")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo; echo "FAILED: ${failed[*]}"; exit 1
fi
