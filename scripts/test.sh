#!/usr/bin/env bash
# Installs every package the tests need, checks the C++ sources' layout (scripts/check-format.sh), builds,
# and runs the unit, integration and end-to-end tests,
# builds and checks the Debian package (and, as root under CI, installs it and tests the installed app),
# then the unit tests once more in AddressSanitizer/UBSan builds
# made with GCC and with clang, then each libFuzzer target for a few seconds (clang, in BUILD-fuzz/).
# Exits non-zero if anything failed.
#
#   scripts/test.sh              build in build/, build-asan/ and build-clang-asan/
#   LW_BUILD_DIR=DIR scripts/test.sh
#
# Needs no display and no session bus: the end-to-end tests bring their own (Xvfb with openbox, or headless
# mutter for the Wayland run; a private D-Bus bus, gnome-keyring) and stop them again. Tests that mount
# card images need root and skip otherwise.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LW_BUILD_DIR:-$repo/build}
asan=$build-asan
jobs=$(nproc 2>/dev/null || echo 2)
# Each end-to-end test runs a display, a bus, a service and the app with its web processes.
e2e_jobs=$(( jobs < 4 ? jobs : 4 ))

# Each step says when it began, so a slow machine shows where the time goes.
step() { printf '\n==== %s (%s, %d s in) ====\n' "$*" "$(date -u +%T)" "$SECONDS"; }
failed=()

step "packages"
bash "$repo/scripts/install-deps.sh" --all || exit 1

step "format (clang-format)"
bash "$repo/scripts/check-format.sh" || failed+=("format")

step "configure and build ($build)"
# Tests and benchmarks on, also in a build folder scripts/run-app.sh made without them.
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLW_BUILD_TESTS=ON -DLW_BUILD_BENCH=ON || exit 1
cmake --build "$build" || exit 1

for label in unit integration e2e; do
  step "$label tests"
  j=$jobs
  [ "$label" = e2e ] && j=$e2e_jobs
  ctest --test-dir "$build" -L "^$label\$" --output-on-failure --no-tests=error -j "$j" || failed+=("$label")
done

# The end-to-end tests once more under Wayland: headless mutter with its own runtime folder and bus, the
# same D-Bus peers, WebKit on Mesa's software EGL (label e2e-wayland; LW_E2E_SESSION=wayland per test).
step "e2e tests under Wayland (headless mutter)"
wayland_start=$(date +%s)
ctest --test-dir "$build" -L '^e2e-wayland$' --output-on-failure --no-tests=error -j "$e2e_jobs" ||
  failed+=("e2e (Wayland)")
echo "The Wayland run took $(( $(date +%s) - wayland_start )) s."

step "Debian package"
if bash "$repo/scripts/check-package.sh" "$build"; then
  step "installed package"
  bash "$repo/scripts/check-installed.sh" "$build" || failed+=("installed package")
else
  failed+=("package")
fi

# The unit tests once more under AddressSanitizer and UBSan, with GCC and with clang: the two compilers
# get coroutines wrong in different places (see src/support/task.h), so each checks the other.
sanitized_unit_tests() {
  local name=$1 dir=$2
  shift 2
  step "unit tests with AddressSanitizer and UBSan, $name ($dir)"
  local sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  if cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLW_SANITIZE=ON -DLW_BUILD_BENCH=OFF "$@" \
       -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_C_FLAGS="$sanitize" \
       -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" &&
     cmake --build "$dir" --target lw_unit_tests; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$dir/tests/lw_unit_tests" || failed+=("unit (sanitizers, $name)")
  else
    failed+=("sanitizer build ($name)")
  fi
}
sanitized_unit_tests gcc "$asan"

# A task awaiting a real WebKit script call is destroyed before the page answers; built with the same
# sanitizers. The leaks the toolkit's libraries keep until exit are theirs (tests/integration/webkit.lsan.supp).
step "the script call against a real WebKit, with AddressSanitizer and UBSan ($asan)"
if cmake --build "$asan" --target lw_integration_tests; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$repo/tests/integration/webkit.lsan.supp \
    "$asan/tests/integration/lw_integration_tests" --gtest_filter='ScriptCallTest.*' ||
    failed+=("script call (sanitizers)")
else
  failed+=("sanitizer build (integration)")
fi
sanitized_unit_tests clang-15 "$build-clang-asan" -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15

step "fuzz targets, a few seconds each (build-fuzz)"
FUZZ_WORK=$build-fuzz/smoke LW_FUZZ_BUILD_DIR=$build-fuzz bash "$repo/tests/fuzz.sh" "${LW_FUZZ_SECONDS:-5}" ||
  failed+=("fuzz smoke")

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All tests passed."
