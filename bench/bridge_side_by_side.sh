#!/usr/bin/env bash
# The bridge and the launch, measured in one run on a virtual display:
#   (a) the page-side round trip of invoke('desktop_info'): performance.now() around each of N calls
#   (b) launch to the main page's finished load: the app vs a bare WebKitGTK window (bench/bare_webkit)
#       loading the same page of the stand-in service (goal: ratio <= 1.03). The page shows its desktop
#       tools only where it finds the bridge, and building them holds its load event back by about as
#       much as the whole goal allows; so the bare window gets a stand-in bridge (--stand-in-bridge) and
#       both build the same document. The bare window without it is timed too and printed beside, as
#       "launch_plain_page", without a goal.
# All launches are timed the same way: from just before exec to the page's own load event (Date.now()
# in the page's load report), each with a fresh profile, RUNS times (default 7) interleaved; medians
# compared. Each figure is also printed as "RATIO name min median max" for bench/run.sh (the round trip
# in ms per call over its batches, the launches as the ratios of the interleaved pairs).
# Usage: bench/bridge_side_by_side.sh        (binaries from $LW_BUILD_DIR, default build/)
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup bridge-side
runs=${RUNS:-7}
calls=${CALLS:-500}
app=$build/bin/lapwarden
service=$build/bin/lapwarden-service
bare=$build/bench/bare_webkit
for f in "$app" "$service" "$bare"; do
  [ -x "$f" ] || { echo "missing $f (build lapwarden, lapwarden-service and bare_webkit)" >&2; exit 2; }
done

# shellcheck source=../scripts/lib/desktop_session.sh
source "$repo/scripts/lib/desktop_session.sh"

# A display, a window manager and a private session bus that starts nothing by itself.
start_private_desktop "$work"
export GSETTINGS_BACKEND=memory

reports=$work/reports.jsonl
: > "$reports"
"$service" --state-dir="$work/service" --port=0 --ready-file="$work/ready.json" --test-pages \
  --report-file="$reports" --pages-dir="$repo/tests/e2e/pages" > "$work/service.log" 2>&1 &
pids+=($!)
wait_for 20 "the service" test -s "$work/ready.json"
port=$(grep -o '"https_port":[0-9]*' "$work/ready.json" | cut -d: -f2)
certificate=$(grep -o '"certificate":"[^"]*"' "$work/ready.json" | cut -d'"' -f4)
url=https://localhost:$port/

loads() { grep -c '"kind":"load"' "$reports" || true; }
loaded_since() { [ "$(loads)" -gt "$1" ]; }
app_name_free() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner app.lapwarden.Desktop | grep -q false
}

# launch NAME COMMAND...: prints milliseconds from exec to the page's load event, then stops the program
# and waits until it and its web processes are gone.
launch() {
  local name=$1; shift
  local profile=$work/profile-$name
  rm -rf "$profile"
  mkdir -p "$profile/config" "$profile/data" "$profile/cache"
  local before; before=$(loads)
  local start; start=$(now_ms)
  XDG_CONFIG_HOME=$profile/config XDG_DATA_HOME=$profile/data XDG_CACHE_HOME=$profile/cache \
    "$@" >> "$work/$name.log" 2>&1 &
  local pid=$!
  wait_for 60 "$name to load the page" loaded_since "$before"
  local at; at=$(grep '"kind":"load"' "$reports" | tail -n1 | grep -o '"at":[0-9]*' | cut -d: -f2)
  local children; children=$(pgrep -P "$pid" || true)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  for child in $children; do
    for _ in $(seq 400); do kill -0 "$child" 2>/dev/null || break; sleep 0.005; done
    kill -9 "$child" 2>/dev/null || true
  done
  [ "$name" = app ] && wait_for 20 "the app's bus name to be free" app_name_free
  echo $(( at - start ))
}

run_app() { launch app "$app" --service="https://localhost:$port" --service-certificate="$certificate"; }
run_bare() { launch bare "$bare" --stand-in-bridge "$url" "$certificate"; }
run_plain() { launch plain "$bare" "$url" "$certificate"; }

# (a) round trip, in a running app
profile=$work/profile-roundtrip
mkdir -p "$profile/config" "$profile/data" "$profile/cache"
before=$(loads)
XDG_CONFIG_HOME=$profile/config XDG_DATA_HOME=$profile/data XDG_CACHE_HOME=$profile/cache \
  "$app" --service="https://localhost:$port" --service-certificate="$certificate" >> "$work/roundtrip.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
wait_for 60 "the app to load the page" loaded_since "$before"
gdbus call --session --dest app.lapwarden.Desktop --object-path /app/lapwarden/Desktop \
  --method org.gtk.Actions.Activate navigate "[<'/__e2e/pages/roundtrip.html?n=$calls'>]" "{}" > /dev/null
wait_for 120 "the round trips" grep -q '"kind":"roundtrip"' "$reports"
line=$(grep '"kind":"roundtrip"' "$reports" | tail -n1)
field() { echo "$line" | grep -o "\"$1\":[0-9.e-]*" | cut -d: -f2; }
printf "invoke(desktop_info) round trip, %s calls in batches of 10: median %.3f ms, p90 %.3f ms, mean %.3f ms\n" \
  "$calls" "$(field median_ms)" "$(field p90_ms)" "$(field mean_ms)"
# The batches' spread, in milliseconds per call, for bench/run.sh's table.
printf "RATIO invoke_ms %.3f %.3f %.3f\n" "$(field min_ms)" "$(field median_ms)" "$(field max_ms)"
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true
wait_for 20 "the app's bus name to be free" app_name_free

# (b) launch to finished load
run_app > /dev/null; run_bare > /dev/null; run_plain > /dev/null  # warm the file cache
a=(); b=(); c=()
for _ in $(seq "$runs"); do
  a+=("$(run_app)")
  b+=("$(run_bare)")
  c+=("$(run_plain)")
done
# report NAME LABEL GOAL APP... BARE... (as many of each): the medians compared, then the RATIO line over
# the interleaved pairs.
report() {
  local name=$1 label=$2 goal=$3; shift 3
  local n=$(( $# / 2 )); local x=("${@:1:n}") y=("${@:n+1}")
  local mx; mx=$(median "${x[@]}"); local my; my=$(median "${y[@]}")
  local ratio; ratio=$(awk -v a="$mx" -v b="$my" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }')
  local verdict=""
  [ -n "$goal" ] && verdict=$(awk -v r="$ratio" -v g="$goal" 'BEGIN { print (r <= g) ? "  (goal <= " g ": meets)" : "  (goal <= " g ": misses)" }')
  printf '%-44s %6s ms  vs %6s ms   ratio %s%s\n' "$label" "$mx" "$my" "$ratio" "$verdict"
  pair_ratio_line "$name" "${x[*]}" "${y[*]}"
}
echo "  app:                     ${a[*]}"
echo "  bare, stand-in bridge:   ${b[*]}"
echo "  bare, plain page:        ${c[*]}"
report launch "launch to page loaded (app/bare, same page)" 1.03 "${a[@]}" "${b[@]}"
report launch_plain_page "launch to page loaded (app/bare, plain page)" "" "${a[@]}" "${c[@]}"
