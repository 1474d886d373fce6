#!/usr/bin/env bash
# Kept videos next to the standard tool doing the same work, on the same inputs, in one run:
#   keeping a 1 GiB video             vs  dd bs=4M conv=fsync of the same file       (goal: time ratio <= 1.1)
#   uploading 512 MiB to the stand-in vs  curl sending the same 8 MiB PUTs over one connection
#                                           (goals: throughput >= 0.95 x curl, client CPU time <= 1.3 x curl's)
#   the app uploading a 4 GiB video: peak RSS of its UI process above its idle RSS  (goal: < 64 MiB)
# Each side runs RUNS times (default 5) after a warm-up, alternating; the medians are compared.
# Usage: bench/kept_side_by_side.sh   (the tools are found in $LW_BUILD_DIR, default build/; the memory
# part brings its own display and bus, so DISPLAY is not needed)
set -euo pipefail

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_setup kept-side
tool=$build/bench/lw_kept_tool
service=$build/bin/lapwarden-service
app=$build/bin/lapwarden
runs=${RUNS:-5}
for program in "$tool" "$service" "$app"; do
  [ -x "$program" ] || { echo "$(basename "$program") not found at $program" >&2; exit 2; }
done

# The service is restarted midway, so it is stopped on the way out apart from `pids` (the app and the
# private desktop's processes).
service_pid=
stop_service() {
  [ -n "$service_pid" ] || return 0
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}
trap 'stop_service; bench_cleanup' EXIT
# The CPU time (user + system, ms) in a file written by bash's `time` with TIMEFORMAT='%3U %3S'.
cpu_ms() { tail -1 "$1" | awk '{ printf "%d\n", ($1 + $2) * 1000 + 0.5 }'; }

echo "kept videos side by side ($runs runs each, medians; $(nproc) CPUs)"

# ---- keeping: the app's copy (4 MiB blocks, fsync, rename) against dd conv=fsync
video=$work/RACE0001.MP4
head -c 1073741824 /dev/urandom > "$video"
mkdir -p "$work/library"
if "$tool" keep "$video" "$work/library" > /dev/null; then
  keep_once() {  # prints milliseconds
    rm -rf "$work/library"; mkdir -p "$work/library"; sync
    local start; start=$(now_ms)
    "$tool" keep "$video" "$work/library" > /dev/null
    echo $(( $(now_ms) - start ))
  }
  dd_once() {
    rm -f "$work/dd.out"; sync
    local start; start=$(now_ms)
    dd if="$video" of="$work/dd.out" bs=4M conv=fsync status=none
    echo $(( $(now_ms) - start ))
  }
  a=(); b=(); kr=()
  for _ in $(seq "$runs"); do
    ta=$(keep_once); tb=$(dd_once)
    a+=("$ta"); b+=("$tb"); kr+=("$(( ta * 1000 / (tb ? tb : 1) ))")  # per pair, in thousandths
  done
  cmp -s "$video" "$(ls "$work"/library/*.mp4)" || { echo "the kept copy differs from its source" >&2; exit 1; }
  ma=$(median "${a[@]}"); mb=$(median "${b[@]}")
  awk -v a="$ma" -v b="$mb" 'BEGIN { r = a / (b ? b : 1);
    printf "%-34s %6d ms  vs dd %6d ms        ratio %.2f  (goal <= 1.1: %s)\n",
           "keep, 1 GiB", a, b, r, (r <= 1.1) ? "meets" : "misses" }'
  thousandths_line keep "${kr[@]}"
  rm -rf "$work/library" "$work/dd.out"
else
  echo "keep, 1 GiB: skipped (this lw_kept_tool has no keep command)"
fi
rm -f "$video"

# ---- uploading: the app's attempt (an immediate upload: 8 MiB chunks) against curl over one connection, to the same stand-in service
"$service" --state-dir="$work/service" --ready-file="$work/ready.json" > "$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -f "$work/ready.json" ] && break; sleep 0.1; done
[ -f "$work/ready.json" ] || { echo "the stand-in service did not start:" >&2; cat "$work/service.log" >&2; exit 1; }
port=$(sed 's/.*"https_port": *\([0-9]*\).*/\1/' "$work/ready.json")
cert=$work/service/cert.pem
base=https://localhost:$port/api/video-upload

upload=$work/upload.bin
# Written in 8 MiB blocks, as split writes curl's pieces: a file written in small blocks (head -c) sits in
# the page cache in small pages and costs about three times the system time to read (0.07 s against
# 0.02 s for these 512 MiB here), which would be charged to whichever side reads it.
dd if=/dev/urandom of="$upload" bs=8M count=64 iflag=fullblock status=none
size=$(stat -c %s "$upload")
mkdir "$work/pieces"
split -b 8388608 -d -a 3 "$upload" "$work/pieces/p."

new_token() {
  curl -sS --cacert "$cert" -X POST -H 'Content-Type: application/json' \
    -d "{\"name\": \"bench\", \"size\": $size}" "$base" | sed 's/.*"token": *"\([0-9a-f]*\)".*/\1/'
}
stored() {  # the stand-in's digest of an upload's bytes
  curl -sS --cacert "$cert" "https://localhost:$port/__control/uploads/$1" | sed 's/.*"sha256": *"\([0-9a-f]*\)".*/\1/'
}
forget() { rm -f "$work/service/uploads/$1".*; }
expected=$(sha256sum "$upload" | cut -d' ' -f1)

ours_once() {  # prints milliseconds and the client's CPU milliseconds
  local token; token=$(new_token)
  local start; start=$(now_ms)
  local TIMEFORMAT='%3U %3S'
  { time "$tool" upload "$upload" "https://localhost:$port" "$cert" "$token" > /dev/null; } 2> "$work/cpu"
  local took=$(( $(now_ms) - start ))
  [ "$(stored "$token")" = "$expected" ] || { echo "the app's upload is not the file" >&2; exit 1; }
  forget "$token"
  echo "$took $(cpu_ms "$work/cpu")"
}
curl_once() {
  local token; token=$(new_token)
  local args=() offset=0
  for piece in "$work"/pieces/p.*; do
    args+=(-T "$piece" -o /dev/null "$base/$token/chunk?offset=$offset")
    offset=$(( offset + $(stat -c %s "$piece") ))
  done
  local start; start=$(now_ms)
  # One curl, every PUT on its one connection; no Expect: 100-continue round trip, as the app sends none.
  local TIMEFORMAT='%3U %3S'
  local codes; codes=$( { time curl -sS --cacert "$cert" -H "X-Upload-Token: $token" \
    -H 'Content-Type: application/octet-stream' -H 'Expect:' -w '%{http_code}\n' "${args[@]}"; } 2> "$work/cpu")
  local took=$(( $(now_ms) - start ))
  [ -z "$(echo "$codes" | grep -v '^200$')" ] || { echo "curl's PUTs were answered: $codes" >&2; exit 1; }
  [ "$(stored "$token")" = "$expected" ] || { echo "curl's upload is not the file" >&2; exit 1; }
  forget "$token"
  echo "$took $(cpu_ms "$work/cpu")"
}

ours_once > /dev/null; curl_once > /dev/null  # warm-up
a=(); b=(); ca=(); cb=(); tr=(); cr=()
for _ in $(seq "$runs"); do
  ours=$(ours_once); theirs=$(curl_once)
  read -r ta_ms ca_ms <<< "$ours"; read -r tb_ms cb_ms <<< "$theirs"
  a+=("$ta_ms"); ca+=("$ca_ms"); b+=("$tb_ms"); cb+=("$cb_ms")
  # Per pair: throughput ratio (curl's time over ours) and CPU ratio (ours over curl's), in thousandths.
  tr+=("$(( tb_ms * 1000 / (ta_ms ? ta_ms : 1) ))"); cr+=("$(( ca_ms * 1000 / (cb_ms ? cb_ms : 1) ))")
done
ma=$(median "${a[@]}"); mb=$(median "${b[@]}")
awk -v a="$ma" -v b="$mb" -v bytes="$size" -v lo="$(lowest "${tr[@]}")" -v hi="$(highest "${tr[@]}")" 'BEGIN {
  ta = bytes / 1048576 / (a / 1000); tb = bytes / 1048576 / (b / 1000); r = ta / tb;
  printf "%-34s %6.0f MiB/s vs curl %6.0f MiB/s ratio %.2f  (pairs %.2f-%.2f; goal >= 0.95: %s)\n",
         "upload, 512 MiB in 8 MiB PUTs", ta, tb, r, lo / 1000, hi / 1000, (r >= 0.95) ? "meets" : "misses" }'
mca=$(median "${ca[@]}"); mcb=$(median "${cb[@]}")
awk -v a="$mca" -v b="$mcb" -v lo="$(lowest "${cr[@]}")" -v hi="$(highest "${cr[@]}")" 'BEGIN {
  r = a / (b ? b : 1);
  printf "%-34s %6d ms    vs curl %6d ms    ratio %.2f  (pairs %.2f-%.2f; goal <= 1.3: %s)\n",
         "upload client CPU (user + system)", a, b, r, lo / 1000, hi / 1000, (r <= 1.3) ? "meets" : "misses" }'
thousandths_line upload_throughput "${tr[@]}"
thousandths_line upload_cpu "${cr[@]}"

rm -rf "$work/pieces" "$upload"

# ---- memory: the app's UI process uploading a 4 GiB video (a sparse file), peak RSS above idle
# shellcheck source=../scripts/lib/desktop_session.sh
source "$repo/scripts/lib/desktop_session.sh"
start_private_desktop "$work/desktop"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME/Videos/Lapwarden" "$XDG_DATA_HOME/Lapwarden" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
big=4294967296
truncate -s "$big" "$HOME/Videos/Lapwarden/mem.mp4"
# A service of its own on tmpfs: a disk stall there would make a chunk look slow, and the app would then
# wait ten minutes before its next try.
kill "$service_pid"; wait "$service_pid" 2>/dev/null || true
shm=$(mktemp -d /dev/shm/lw-kept-mem-XXXXXX)
trap 'stop_service; bench_cleanup; rm -rf "$shm"' EXIT
rm -f "$work/ready.json"
"$service" --state-dir="$shm" --ready-file="$work/ready.json" > "$work/service-mem.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -f "$work/ready.json" ] && break; sleep 0.1; done
port=$(sed 's/.*"https_port": *\([0-9]*\).*/\1/' "$work/ready.json")
cert=$shm/cert.pem
base=https://localhost:$port/api/video-upload
size=$big
token=$(new_token)
printf '{"items":[{"vid":"mem","sid":"s1","name":"MEM.MP4","size":%s,"file":"mem.mp4","token":"%s","sent":0,"added":1700000000.5}],"prefs":{"auto":true,"keep_days":30,"paused":false}}' \
  "$big" "$token" > "$XDG_DATA_HOME/Lapwarden/kept-videos.json"
# The first status query waits 20 s, so the app settles (page loaded) before the upload starts.
curl -sS --cacert "$cert" -X POST -H 'Content-Type: application/json' \
  -d '{"on": "status", "fault": "delay", "seconds": 20}' "https://localhost:$port/__control/faults" > /dev/null
"$app" --service="https://localhost:$port" --service-certificate="$cert" > "$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
rss_kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$app_pid/status"; }
sleep 15
idle=$(rss_kib VmRSS)
echo 5 > "/proc/$app_pid/clear_refs"  # the peak counts from here
echo "memory: the app's idle RSS is $(( idle / 1024 )) MiB; uploading 4 GiB…"
start=$(now_ms)
upload_status() {
  curl -sS --cacert "$cert" "https://localhost:$port/__control/uploads/$token" | sed 's/.*"status": *"\([a-z]*\)".*/\1/'
}
upload_received() {
  curl -sS --cacert "$cert" "https://localhost:$port/__control/uploads/$token" | sed 's/.*"received": *\([0-9]*\).*/\1/'
}
# A chunk that looks slow on a busy machine makes the app wait ten minutes (as it should): the peak is
# then taken over what was sent until then.
last=0; still=0
while [ "$(upload_status)" != complete ]; do
  kill -0 "$app_pid" 2>/dev/null || { echo "the app exited during the upload:" >&2; cat "$work/app.log" >&2; exit 1; }
  now=$(upload_received)
  if [ "$now" = "$last" ]; then still=$(( still + 1 )); else still=0; last=$now; fi
  if [ "$still" -ge 60 ] && [ "$now" -gt 0 ]; then
    echo "memory: the upload paused at $(( now / 1048576 )) MiB (the app judged a chunk slow); peak so far:"
    break
  fi
  sleep 0.5
done
peak=$(rss_kib VmHWM)
awk -v idle="$idle" -v peak="$peak" 'BEGIN { d = (peak - idle) / 1024;
  printf "%-34s idle %4.0f MiB, peak %4.0f MiB: %+.0f MiB (goal < 64 MiB: %s)\n",
         "memory, uploading 4 GiB", idle / 1024, peak / 1024, d, (d < 64) ? "meets" : "misses" }'
