#!/usr/bin/env bash
# Crash-point sweep: the real app keeps a video from a card and uploads it to the stand-in service while
# strace kills it (SIGKILL on entering the Nth call of one syscall) during the keep copy, the state saves,
# the upload's chunks and its complete request. After each kill the app is started again and checked:
#   state      the state file decodes strictly (UTF-8, JSON with no duplicate keys or non-numbers, the
#              items and prefs it must have)
#   kept       a video whose keep_video replied is listed, and its file has the source's exact bytes
#   file       no listed item lacks its file
#   resume     after the restart the upload goes on from the service's count, never below it
#   uploaded   the service's bytes at complete are the source's (sha256 from /__control/uploads/T)
#   answers    the app answers its page after every restart (kept_list)
#   hand       the files the sweep put into the videos folder by hand (named like copies, partial
#              downloads, notes) are all there with their bytes, as killed and after the restart
# The re-keep rounds (families rekeep-…) start from a library that already holds the video, kept from
# another source and uploaded, and keep it again from the card; after every kill the item listed for it
# is one whole copy, of the source it was kept from (old or new), never none.
# An orphan copy (a file in the videos folder that no item lists) left after the restart is reported too.
#
#   tests/crash_sweep.sh             the full sweep (at least 300 kill points)
#   tests/crash_sweep.sh --slice N   N points spread over every syscall (tests/ runs a few)
#
# A calibration run without kills counts each syscall per thread first; the kill points are spread
# over those counts. The app runs headless on private displays (Xvfb, openbox, a session bus of its own);
# SWEEP_JOBS (default: half the CPUs, at most 4) sweeps run side by side, each on its own desktop and
# service; SWEEP_FAMILIES="rename fsync …" sweeps only those; SWEEP_KEEP=1 keeps every point's files. Finds the programs in $LW_BUILD_DIR (default build/). Prints the points, the kills that
# landed and every violation; exits 1 when there is one, 2 when the sweep itself failed, 77 when this
# machine lacks what it needs (a tool, a build, ptrace); under CI a missing build is a failure (2).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${LW_BUILD_DIR:-$repo/build}
app=$build/bin/lapwarden
service=$build/bin/lapwarden-service
portal=$build/tests/e2e/peers/portal_peer
slice=
case "${1:-}" in
  --slice) slice=${2:?--slice takes a number of points} ;;
  "") ;;
  *) echo "usage: $0 [--slice N]" >&2; exit 2 ;;
esac
# ctest counts a skip (77) as passed, so under CI (CI set) a build that lost a program fails instead.
for program in "$app" "$service" "$portal"; do
  [ -x "$program" ] || { echo "crash sweep: $program is not built" >&2; [ -n "${CI:-}" ] && exit 2; exit 77; }
done
for tool in strace Xvfb openbox dbus-daemon gdbus curl python3 xprop; do
  command -v "$tool" > /dev/null || { echo "crash sweep: needs $tool (scripts/install-deps.sh --all)" >&2; exit 77; }
done
# strace attaches to a running app: ptrace must be allowed on our own children at least.
if [ "$(cat /proc/sys/kernel/yama/ptrace_scope 2> /dev/null || echo 0)" -gt 1 ] && [ "$(id -u)" -ne 0 ]; then
  echo "crash sweep: ptrace is restricted (kernel.yama.ptrace_scope); run as root" >&2
  exit 77
fi
cpus=$(nproc 2> /dev/null || echo 2)
jobs=${SWEEP_JOBS:-$(( cpus / 2 < 1 ? 1 : (cpus / 2 > 4 ? 4 : cpus / 2) ))}

work=$(mktemp -d "${TMPDIR:-/tmp}/lw-crash-sweep-XXXXXX")
workers=()
cleanup() {
  local pid
  for pid in "${workers[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${workers[@]}"; do wait "$pid" 2> /dev/null || true; done
  if [ "${SWEEP_KEEP:-}" = 1 ] || grep -qs 'VIOLATION\|stuck' "$work"/results.*; then
    echo "crash sweep: the points' files are in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
# shellcheck source=../scripts/lib/desktop_session.sh
source "$repo/scripts/lib/desktop_session.sh"

# ---- what every point shares: the card with its video, the page that keeps it, the checks
size=$(( 12 * 1024 * 1024 + 12345 ))  # three copy blocks and a bit, three upload chunks
mkdir -p "$work/card/DCIM" "$work/pages"
head -c "$size" /dev/urandom > "$work/card/DCIM/RACE0001.MP4"
source_sha=$(sha256sum "$work/card/DCIM/RACE0001.MP4" | cut -d' ' -f1)
vid=sweep
# What a re-keep replaces: a copy of another source, listed as uploaded.
old_size=$(( 5 * 1024 * 1024 + 777 ))
head -c "$old_size" /dev/urandom > "$work/old.mp4"
old_sha=$(sha256sum "$work/old.mp4" | cut -d' ' -f1)
old_token=0ld0ld0ld
# Files a user put into the library folder, some named like the app's own.
mkdir -p "$work/hand"
for name in holiday.mp4 other.mp4 lap9.mp4.part notes.txt; do head -c 4099 /dev/urandom > "$work/hand/$name"; done
cp "$repo/tests/e2e/pages/e2e.js" "$work/pages/"
cat > "$work/pages/sweep.html" <<'PAGE'
<!doctype html>
<meta charset="utf-8">
<title>sweep</title>
<script src="e2e.js"></script>
<script>
// ?mode=keep&vid=V&token=T&name=N: picks the card, keeps its video N and reports the reply.
// ?mode=check&run=R: reports what kept_list answers.
// Either then asks for an immediate upload: a chunk slowed by strace or a busy machine must not make
// the app wait ten minutes (the slow-internet rule spares an immediate upload).
(async function () {
  const p = lw.params;
  if (p.get('mode') === 'keep') {
    const picked = await lw.call('pick_and_scan');
    const file = picked.ok && picked.value && picked.value.files.find(f => f.name === p.get('name'));
    if (!file) return lw.report({ kind: 'keep-failed', picked: picked });
    const kept = await lw.call('keep_video', { id: file.id, vid: p.get('vid'), sid: 's1', token: p.get('token') });
    lw.report({ kind: 'kept', vid: p.get('vid'), result: kept });
  } else {
    const listed = await lw.call('kept_list');
    lw.report({ kind: 'listed', run: p.get('run'), result: listed });
  }
  await lw.call('kept_upload_now');
})();
</script>
PAGE

cat > "$work/check.py" <<'PY'
# check.py MODE ARGS…: the sweep's checks on files and the service's records; prints "VIOLATION what"
# lines (and "NOTE what" lines) and exits 0.
import hashlib, json, os, sys

def strict(path):
    def no_constant(name):
        raise ValueError("a non-number " + name)
    def pairs(kv):
        keys = [k for k, _ in kv]
        if len(keys) != len(set(keys)):
            raise ValueError("a duplicate key")
        return dict(kv)
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    return json.loads(text, parse_constant=no_constant, object_pairs_hook=pairs)

def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()

def disk(state_path, folder, vid, replied, size, source_sha, token, rekeep, old_size, old_sha, old_token, hand, as_killed):
    """The state and the folder as the app left them."""
    out = []
    for name in os.listdir(hand):
        path = os.path.join(folder, name)
        if not os.path.isfile(path) or sha(path) != sha(os.path.join(hand, name)):
            out.append("VIOLATION hand: %s, put into the folder by hand, is gone or changed" % name)
    if not os.path.exists(state_path):
        if replied or rekeep:
            out.append("VIOLATION kept: there is no state file")
        return out
    try:
        state = strict(state_path)
        assert isinstance(state, dict), "not an object"
        assert isinstance(state.get("items"), list), "no items list"
        assert isinstance(state.get("prefs"), dict), "no prefs object"
        for item in state["items"]:
            assert isinstance(item, dict) and isinstance(item.get("vid"), str) and \
                isinstance(item.get("file"), str) and isinstance(item.get("size"), int), "an item " + json.dumps(item)
    except (ValueError, UnicodeDecodeError, AssertionError) as e:
        out.append("VIOLATION state: the state file does not decode strictly: %s" % e)
        return out
    listed = set()
    for item in state["items"]:
        path = os.path.join(folder, item["file"])
        listed.add(item["file"])
        if not os.path.isfile(path):
            out.append("VIOLATION file: %s is listed but %s is missing" % (item["vid"], item["file"]))
    mine = [i for i in state["items"] if i["vid"] == vid]
    if rekeep and as_killed and not replied:
        # A kill after the new copy's rename and before the list's save leaves the old item listed over
        # the new copy: the record of the keep says so, and the next start lists the new item. The
        # item and its file are checked after that start.
        pass
    elif rekeep:
        if len(mine) != 1:
            out.append("VIOLATION kept: %d items of %s are listed after a re-keep, not one" % (len(mine), vid))
        for item in mine:
            path = os.path.join(folder, item["file"])
            want = {token: (size, source_sha), old_token: (old_size, old_sha)}.get(item.get("token"))
            if want is None:
                out.append("VIOLATION kept: %s is listed with a token it was never kept with" % vid)
            elif replied and item.get("token") != token:
                out.append("VIOLATION kept: keep_video replied but %s is listed as it was before" % vid)
            elif item["size"] != want[0] or not os.path.isfile(path) or \
                    os.path.getsize(path) != want[0] or sha(path) != want[1]:
                out.append("VIOLATION kept: the file of %s is not the whole copy of the source it was kept from" % vid)
    elif replied:
        if not mine:
            out.append("VIOLATION kept: keep_video replied but %s is not listed" % vid)
        for item in mine:
            path = os.path.join(folder, item["file"])
            if item["size"] != size:
                out.append("VIOLATION kept: %s is listed with size %d, not %d" % (vid, item["size"], size))
            if os.path.isfile(path) and (os.path.getsize(path) != size or sha(path) != source_sha):
                out.append("VIOLATION kept: the file of %s does not have the source's bytes" % vid)
    if os.path.isdir(folder):
        for name in os.listdir(folder):
            if name not in listed and name != ".keeping" and not os.path.exists(os.path.join(hand, name)):
                out.append("NOTE orphan: %s is in the folder but not listed" % name)
    return out

def listed(state_path, vid):
    try:
        return any(i.get("vid") == vid for i in strict(state_path)["items"])
    except Exception:
        return False

mode = sys.argv[1]
if mode == "disk":
    state_path, folder, vid, replied, size, source_sha, token, rekeep, old_size, old_sha, old_token, hand, when = sys.argv[2:15]
    print("\n".join(disk(state_path, folder, vid, replied == "1", int(size), source_sha, token, rekeep == "1",
                         int(old_size), old_sha, old_token, hand, when == "killed")))
elif mode == "listed":
    sys.exit(0 if listed(sys.argv[2], sys.argv[3]) else 1)
elif mode == "listed-as":
    # Listed under this token (a re-keep's new item, not the old one).
    try:
        ok = any(i.get("vid") == sys.argv[3] and i.get("token") == sys.argv[4] for i in strict(sys.argv[2])["items"])
    except Exception:
        ok = False
    sys.exit(0 if ok else 1)
elif mode == "library":
    # Writes the state file of a library that holds VID, kept from the old source and uploaded.
    state_path, vid, old_size, old_token, now = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], float(sys.argv[6])
    item = {"vid": vid, "sid": "s0", "name": "OLD0001.MP4", "size": old_size, "file": vid + ".mp4",
            "token": old_token, "sent": old_size, "done_at": now, "added": now - 100.0}
    with open(state_path, "w") as f:
        f.write(json.dumps({"items": [item], "prefs": {"auto": True, "keep_days": 30, "paused": False}},
                           separators=(",", ":")))
elif mode == "done":
    # The item is uploaded in the state file: done_at set.
    try:
        ok = any(i.get("vid") == sys.argv[3] and i.get("done_at") is not None for i in strict(sys.argv[2])["items"])
    except Exception:
        ok = False
    sys.exit(0 if ok else 1)
elif mode == "settled":
    # The service's record of an upload: prints "received requests" once every byte that arrived is
    # accounted for by a logged request (nothing is still on its way), else exits 1.
    record = json.load(sys.stdin)
    end = 0
    for r in reversed(record.get("requests", [])):
        if r.get("method") == "PUT" and isinstance(r.get("offset"), int):
            end = r["offset"] + r["stored"]
            break
    if record["received"] > 0 and end != record["received"]:
        sys.exit(1)
    print(record["received"], len(record.get("requests", [])))
elif mode == "uploaded":
    # After the restart: the upload went on from the service's count and ended with the source's bytes.
    received, requests_before, size, source_sha = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    record = json.load(sys.stdin)
    out = []
    if record.get("status") != "complete":
        out.append("VIOLATION uploaded: the upload is %s at %d of %d bytes" % (record.get("status"), record.get("received", -1), size))
    elif record.get("sha256") != source_sha or record.get("received") != size:
        out.append("VIOLATION uploaded: the service's bytes at complete are not the source's (%d bytes)" % record.get("received", -1))
    puts = [r for r in record.get("requests", [])[requests_before:] if r.get("method") == "PUT"]
    if puts and puts[0].get("offset") != received:
        out.append("VIOLATION resume: the first chunk after the restart starts at %s, the service counted %d" % (puts[0].get("offset"), received))
    for r in puts:
        if isinstance(r.get("offset"), int) and r["offset"] < received:
            out.append("VIOLATION resume: a chunk after the restart sends again from %d (the service had %d)" % (r["offset"], received))
            break
    print("\n".join(out))
elif mode == "report":
    # The first report of KIND (with FIELD=VALUE) in the report file from line FROM on, printed; exits 1 when none.
    path, since, kind = sys.argv[2], int(sys.argv[3]), sys.argv[4]
    field, value = (sys.argv[5].split("=", 1) + [None])[:2] if len(sys.argv) > 5 else (None, None)
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    for line in lines[since:]:
        try:
            r = json.loads(line)
        except ValueError:
            continue
        if r.get("kind") == kind and (field is None or str(r.get(field)) == value):
            print(json.dumps(r))
            sys.exit(0)
    sys.exit(1)
PY

# ---- one worker: a private desktop, a service, a portal, and points run one after another
worker() {
  local id=$1 points=$2 results=$3
  local w=$work/w$id
  pids=()
  app_pid= strace_pid=
  trap 'for p in $strace_pid $app_pid "${pids[@]}"; do kill "$p" 2> /dev/null; done; wait 2> /dev/null' EXIT
  mkdir -p "$w"
  # Once more if the first desktop does not come up (a busy machine), after stopping what it started.
  if ! start_private_desktop "$w/desktop"; then
    for p in "${pids[@]}"; do kill "$p" 2> /dev/null; done
    pids=()
    start_private_desktop "$w/desktop" || { echo "worker $id: no desktop" >&2; exit 2; }
  fi
  "$service" --state-dir="$w/service" --port=0 --test-pages --report-file="$w/reports.jsonl" \
    --pages-dir="$work/pages" --ready-file="$w/ready.json" > "$w/service.log" 2>&1 &
  pids+=($!)
  wait_for 30 "the service" test -s "$w/ready.json" || exit 2
  local port cert
  port=$(sed 's/.*"https_port": *\([0-9]*\).*/\1/' "$w/ready.json")
  cert=$w/service/cert.pem
  touch "$w/reports.jsonl"
  "$portal" "$w/portal.jsonl" > "$w/portal.log" 2>&1 &
  pids+=($!)
  wait_for 30 "the portal" gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner org.freedesktop.portal.Desktop > /dev/null 2>&1 || exit 2

  local base=https://localhost:$port
  svc() { curl -sS --cacert "$cert" "$@"; }
  reports_now() { wc -l < "$w/reports.jsonl"; }
  report() { python3 "$work/check.py" report "$w/reports.jsonl" "$@"; }
  navigate() {
    gdbus call --session --dest app.lapwarden.Desktop --object-path /app/lapwarden/Desktop \
      --method org.gtk.Actions.Activate navigate "[<'$1'>]" '{}' > /dev/null 2>&1
  }
  app_on_bus() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetNameOwner app.lapwarden.Desktop > /dev/null 2>&1
  }
  alive() { kill -0 "$app_pid" 2> /dev/null; }
  # Starts the app in the point's profile; waits for its page (the service's own, at "/").
  launch() {
    local mark; mark=$(reports_now)
    env HOME="$p/home" XDG_CONFIG_HOME="$p/home/.config" XDG_DATA_HOME="$p/home/.local/share" \
      XDG_CACHE_HOME="$p/home/.cache" XDG_RUNTIME_DIR="$p/runtime" GSETTINGS_BACKEND=memory GTK_USE_PORTAL=1 \
      "$app" --service="$base" --service-certificate="$cert" >> "$p/app.log" 2>&1 &
    app_pid=$!
    local n
    for (( n = 0; n < 600; n++ )); do
      report "$mark" load > /dev/null && app_on_bus && return 0
      alive || return 1
      sleep 0.05
    done
    return 1
  }
  # Stops the app (SIGTERM, then SIGKILL) and waits until its name is free on the bus.
  stop_app() {
    [ -n "$app_pid" ] || return 0
    kill "$app_pid" 2> /dev/null
    local n=0
    while [ $n -lt 100 ] && alive; do sleep 0.05; n=$(( n + 1 )); done
    kill -KILL "$app_pid" 2> /dev/null
    { wait "$app_pid"; } 2> /dev/null
    app_pid=
    for (( n = 0; n < 200; n++ )); do app_on_bus || break; sleep 0.05; done
  }
  # The page keeps the card's video; the portal answers the pick with the card.
  start_keep() {
    gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
      --method app.lapwarden.Test.PortalPeer.QueueAnswers "['$work/card']" > /dev/null
    navigate "/__e2e/pages/sweep.html?mode=keep&vid=$vid&token=$token&name=RACE0001.MP4"
  }
  new_token() {
    svc -X POST -H 'Content-Type: application/json' -d "{\"name\": \"sweep\", \"size\": $size}" \
      "$base/api/video-upload" | sed 's/.*"token": *"\([0-9a-f]*\)".*/\1/'
  }
  record() { svc "$base/__control/uploads/$token"; }

  local line idx family calls n filter
  while read -r idx family calls n filter mode; do
    local p=$w/p$idx
    rm -rf "$p"
    mkdir -p "$p/home/.config" "$p/home/.local/share" "$p/home/.cache"
    mkdir -m 0700 -p "$p/runtime"
    local state=$p/home/.local/share/Lapwarden/kept-videos.json folder=$p/home/Videos/Lapwarden
    local token; token=$(new_token)
    local rekeep=0
    [ "$mode" = rekeep ] && rekeep=1
    mkdir -p "$folder"
    cp "$work/hand/"* "$folder/"
    if [ "$rekeep" = 1 ]; then
      mkdir -m 0700 -p "${state%/*}"
      cp "$work/old.mp4" "$folder/$vid.mp4"
      python3 "$work/check.py" library "$state" "$vid" "$old_size" "$old_token" "$(date +%s)"
      chmod 0600 "$state"
    fi
    disk_check() {
      python3 "$work/check.py" disk "$state" "$folder" "$vid" "$replied" "$size" "$source_sha" "$token" "$rekeep" \
        "$old_size" "$old_sha" "$old_token" "$work/hand" "$1"
    }
    local outcome=() landed=0 where=-
    if ! launch; then
      echo "$idx $family $n 0 - VIOLATION answers: the app did not start" >> "$results"
      stop_app; continue
    fi
    local mark; mark=$(reports_now)
    local trace=(-e "trace=$calls")
    [ "$n" != calibrate ] && trace+=(-e "inject=$calls:signal=KILL:when=$n")
    local paths=()
    case $filter in
      source) paths=(-P "$work/card/DCIM/RACE0001.MP4" -P "$folder/.keeping/$vid.mp4.part") ;;
      part) paths=(-P "$folder/.keeping/$vid.mp4.part") ;;
      partdir) paths=(-P "$folder/.keeping/$vid.mp4.part" -P "$folder") ;;
      statedir) paths=(-P "${state%/*}") ;;
      rekeep) paths=(-P "$work/card/DCIM/RACE0001.MP4" -P "$folder/.keeping/$vid.mp4.part" -P "$folder/.keeping"
                     -P "$folder/$vid.mp4" -P "$folder" -P "${state%/*}") ;;
    esac
    strace -f -qq -yy -s 0 -o "$p/strace.log" "${trace[@]}" "${paths[@]}" -p "$app_pid" 2> "$p/strace.err" &
    strace_pid=$!
    local k
    for (( k = 0; k < 200; k++ )); do
      grep -q '^TracerPid:[[:space:]]*[1-9]' "/proc/$app_pid/status" 2> /dev/null && break
      sleep 0.02
    done
    sleep 0.2  # the other threads are attached right after the first
    start_keep
    # Until the kill, or until the video is kept and uploaded (then the kill point was past the work).
    local deadline=$(( SECONDS + 90 ))
    while alive && [ $SECONDS -lt $deadline ]; do
      if report "$mark" kept vid=$vid > /dev/null && python3 "$work/check.py" done "$state" "$vid" &&
         [ "$(record | sed 's/.*"status": *"\([a-z]*\)".*/\1/')" = complete ]; then
        break
      fi
      if report "$mark" keep-failed > /dev/null; then break; fi
      sleep 0.1
    done
    local replied=0
    report "$mark" kept vid=$vid | grep -q '"ok": true' && replied=1
    if alive; then
      kill "$strace_pid" 2> /dev/null; wait "$strace_pid" 2> /dev/null; strace_pid=
      [ $SECONDS -ge $deadline ] && outcome+=("NOTE stuck: the keep and upload did not end in 90 s")
      report "$mark" keep-failed > /dev/null && outcome+=("NOTE the page could not keep: $(report "$mark" keep-failed)")
      if [ "$n" = calibrate ]; then
        cp "$p/strace.log" "$work/calibration.$mode.log"
        [ "$replied" = 1 ] || outcome+=("VIOLATION kept: the calibration run did not keep the video")
      fi
      stop_app
    else
      landed=1
      # strace ends once every thread is gone; a tracer left waiting on a thread that never reports its
      # end (seen once on a loaded machine) would hold the app's reaping back for good: it gets 10 s.
      for (( k = 0; k < 200; k++ )); do kill -0 "$strace_pid" 2> /dev/null || break; sleep 0.05; done
      if kill -0 "$strace_pid" 2> /dev/null; then
        kill -9 "$strace_pid" 2> /dev/null
        outcome+=("NOTE strace did not end after the kill and was stopped")
      fi
      { wait "$app_pid"; } 2> /dev/null
      app_pid=
      wait "$strace_pid" 2> /dev/null; strace_pid=
      # The call it was killed in: the last one any thread entered before the first thread died.
      where=$(awk '/\+\+\+ killed by SIGKILL/ { exit } !/<\.\.\.|\+\+\+|---|\?\?\?/ { last = $0 } END { print last }' \
        "$p/strace.log" | sed -E "s/^[0-9]+ +//; s/ *<unfinished \.\.\.>//; s#$p/home/##g; s#$w/##g" | cut -c1-90 | tr ' ' '_')
      [ -n "$where" ] || where=-
      for (( k = 0; k < 200; k++ )); do app_on_bus || break; sleep 0.05; done
      # As the kill left it.
      while IFS= read -r l; do [ -n "$l" ] && outcome+=("$l (as killed)"); done \
        < <(disk_check killed)
      # What the killed app had handed to its socket still arrives: the count is the service's once every
      # byte is accounted for by a logged request.
      local settled= prev=
      for (( k = 0; k < 300; k++ )); do
        settled=$(record | python3 "$work/check.py" settled) && [ "$settled" = "$prev" ] && break
        prev=$settled; settled=
        sleep 0.2
      done
      local received=${settled%% *} requests=${settled##* }
      # Started again: it must answer its page, and then upload what it lists.
      if ! launch; then
        outcome+=("VIOLATION answers: the app did not start again")
      else
        local run_mark; run_mark=$(reports_now)
        navigate "/__e2e/pages/sweep.html?mode=check&run=$idx"
        local answered=0
        for (( k = 0; k < 600; k++ )); do
          report "$run_mark" listed run=$idx | grep -q '"ok": true' && { answered=1; break; }
          alive || break
          sleep 0.05
        done
        [ "$answered" = 1 ] || outcome+=("VIOLATION answers: no answer to kept_list after the restart")
        if python3 "$work/check.py" listed-as "$state" "$vid" "$token" ||
           { [ "$rekeep" = 0 ] && report "$run_mark" listed run=$idx | grep -q "\"vid\": \"$vid\""; }; then
          if [ -z "$settled" ]; then
            outcome+=("NOTE the service's count did not settle after the kill")
          else
            local done_by=$(( SECONDS + 90 ))
            while [ $SECONDS -lt $done_by ] && [ "$(record | sed 's/.*"status": *"\([a-z]*\)".*/\1/')" != complete ]; do
              alive || break
              sleep 0.2
            done
            while IFS= read -r l; do [ -n "$l" ] && outcome+=("$l"); done \
              < <(record | python3 "$work/check.py" uploaded "$received" "$requests" "$size" "$source_sha")
          fi
        fi
        while IFS= read -r l; do [ -n "$l" ] && outcome+=("$l (after the restart)"); done \
          < <(disk_check restarted)
        stop_app
      fi
    fi
    local text="${outcome[*]:-ok}"
    echo "$idx $family $n $landed $where $text" >> "$results"
    rm -f "$w/service/uploads/$token".*
    if [[ "$text" != *VIOLATION* && "$text" != *stuck* ]] && [ "${SWEEP_KEEP:-}" != 1 ]; then rm -rf "$p"; fi
  done < "$points"
}

# ---- the kill points: a family is a set of syscalls, optionally only those on some paths (strace -P:
# it counts and kills only calls that touch them). Without paths the Nth call of the whole thread counts,
# so a thread that starts later (the copy's, a save's) is reached only through its paths.
# The re-keep families run in a library that already holds the video (mode rekeep).
#   family          syscalls                          paths      share  mode
families=(
  "rename           rename,renameat,renameat2         -          1      keep"
  "fsync            fsync,fdatasync                   -          1      keep"
  "write            write,pwrite64                    -          110    keep"
  "openat           openat                            -          60     keep"
  "send             sendto                            -          150    keep"
  "copy-open        openat                            source     1      keep"
  "copy-write       write,pwrite64,copy_file_range    part       1      keep"
  "copy-sync        fsync,fdatasync                   partdir    1      keep"
  "copy-rename      rename,renameat,renameat2         part       1      keep"
  "save-sync        fsync,fdatasync                   statedir   1      keep"
  "rekeep-open      openat                            rekeep     1      rekeep"
  "rekeep-copy      write,pwrite64,copy_file_range    part       1      rekeep"
  "rekeep-sync      fsync,fdatasync                   rekeep     1      rekeep"
  "rekeep-rename    rename,renameat,renameat2         -          1      rekeep"
  "rekeep-place     rename,renameat,renameat2         part       1      rekeep"
  "rekeep-flush     fsync,fdatasync                   partdir    1      rekeep"
  "rekeep-unlink    unlink,unlinkat                   -          1      rekeep"
  "rekeep-write     write,pwrite64                    -          40     rekeep"
  "rekeep-openat    openat                            -          30     rekeep"
)
# (A copy within one file system goes through copy_file_range, from a card through write. The app's HTTP
# client sends with send(2), so sendto is the upload socket's; D-Bus, X and WebKit's own
# channels use sendmsg and writev. strace -P matches a rename by its old path only, and a state save
# renames a temporary file of a random name: its renames are the whole thread's, family rename.) A share
# of 1 takes every N the calibration saw.
# What each paths word matches in strace's -yy output (any point's folders), and in a point's own.
path_pattern() {
  case $1 in
    source) echo '/card/DCIM/RACE0001\.MP4[">]|/Videos/Lapwarden/\.keeping/sweep\.mp4\.part[">]' ;;
    part) echo '/Videos/Lapwarden/\.keeping/sweep\.mp4\.part[">]' ;;
    partdir) echo '/Videos/Lapwarden/\.keeping/sweep\.mp4\.part[">]|/Videos/Lapwarden[">]' ;;
    rekeep) echo '/card/DCIM/RACE0001\.MP4[">]|/Videos/Lapwarden/\.keeping/sweep\.mp4\.part[">]|/Videos/Lapwarden/\.keeping[">]|/Videos/Lapwarden/sweep\.mp4[">]|/Videos/Lapwarden[">]|/\.local/share/Lapwarden[">]' ;;
    statedir) echo '/\.local/share/Lapwarden[">]' ;;
  esac
}
all_calls=rename,renameat,renameat2,fsync,fdatasync,write,pwrite64,copy_file_range,openat,sendto,unlink,unlinkat
modes=
for entry in "${families[@]}"; do
  read -r family _ _ _ mode <<< "$entry"
  [ -z "${SWEEP_FAMILIES:-}" ] || [[ " $SWEEP_FAMILIES " == *" $family "* ]] || continue
  [[ " $modes " == *" $mode "* ]] || modes+=" $mode"
done
: > "$work/calibration.points"
for mode in $modes; do echo "0 calibrate $all_calls calibrate - $mode" >> "$work/calibration.points"; done
echo "crash sweep: calibrating (one keep and upload without a kill, for each of:$modes)…"
( worker c "$work/calibration.points" "$work/calibration.results" ) 2>> "$work/worker.c.log" ||
  { cat "$work/worker.c.log" >&2; echo "crash sweep: calibration failed" >&2; exit 2; }
for mode in $modes; do
  if grep -q VIOLATION "$work/calibration.results" || [ ! -s "$work/calibration.$mode.log" ]; then
    echo "crash sweep: the calibration run failed: $(cat "$work/calibration.results")" >&2
    exit 2
  fi
done

: > "$work/points"
idx=0
counts=
total_share=0
for entry in "${families[@]}"; do read -r _ _ _ share _ <<< "$entry"; [ "$share" -gt 1 ] && total_share=$(( total_share + share )); done
for entry in "${families[@]}"; do
  read -r family calls paths share mode <<< "$entry"
  [ -z "${SWEEP_FAMILIES:-}" ] || [[ " $SWEEP_FAMILIES " == *" $family "* ]] || continue
  # The most calls of one of its syscalls one thread made: strace counts each syscall of each thread on
  # its own against when=N.
  lines=$(grep -E "^[0-9]+ +($(echo "$calls" | tr , '|'))\(" "$work/calibration.$mode.log")
  [ "$paths" = - ] || lines=$(grep -E "$(path_pattern "$paths")" <<< "$lines")
  m=$(sed -E 's/^([0-9]+) +([a-z0-9]+)\(.*/\1 \2/' <<< "$lines" | awk 'NF { n[$0]++ } END { m = 0; for (k in n) if (n[k] > m) m = n[k]; print m }')
  counts+="$family $m  "
  [ "$m" -gt 0 ] || { echo "crash sweep: the calibration saw no $family calls" >&2; continue; }
  want=$m
  [ "$share" -gt 1 ] && want=$share
  if [ -n "$slice" ]; then
    # A slice: one point of each small family while they last, the rest spread over the large ones.
    want=1
    [ "$share" -gt 1 ] && want=$(( (slice * share + total_share - 1) / total_share ))
  fi
  [ "$want" -gt "$m" ] && want=$m
  # Evenly over 1..m, always with the last call (the end of the work: the complete request, the last save);
  # a single point in the middle.
  for (( i = 0; i < want; i++ )); do
    if [ "$want" -eq 1 ]; then nth=$(( (m + 1) / 2 )); else nth=$(( 1 + i * (m - 1) / (want - 1) )); fi
    echo "$idx $family $calls $nth $paths $mode"
    idx=$(( idx + 1 ))
  done >> "$work/points"
  if [ "$family" = send ] && [ -z "$slice" ] && [ "$m" -gt 3 ]; then
    for nth in $(( m - 2 )) $(( m - 1 )); do echo "$idx $family $calls $nth $paths $mode"; idx=$(( idx + 1 )); done >> "$work/points"
  fi
done
sort -u -k2,2 -k4,4n "$work/points" | sort -n > "$work/points.sorted"
points=$(wc -l < "$work/points.sorted")
echo "crash sweep: most calls of one syscall in one thread, per family: $counts"
echo "crash sweep: $points kill points, $jobs at a time"

for (( j = 0; j < jobs; j++ )); do
  awk -v j="$j" -v n="$jobs" 'NR % n == j' "$work/points.sorted" > "$work/points.$j"
  # The shell's notes about the app it killed go to the worker's log, not the summary.
  ( worker "$j" "$work/points.$j" "$work/results.$j" ) 2>> "$work/worker.$j.log" &
  workers+=($!)
done
for pid in "${workers[@]}"; do wait "$pid"; done
workers=()

cat "$work"/results.* 2> /dev/null | sort -n > "$work/results"
done_points=$(wc -l < "$work/results")
landed=$(awk '$4 == 1' "$work/results" | wc -l)
violations=$(grep -c VIOLATION "$work/results")
echo
echo "point family N landed killed-in outcome"
cat "$work/results"
echo
echo "by family (points, landed):"
for entry in "${families[@]}"; do
  read -r family _ <<< "$entry"
  awk -v f="$family" '$2 == f { p++; l += $4 } END { printf "  %-14s %4d points, %4d landed\n", f, p, l }' "$work/results"
done
echo "crash sweep: $done_points points, $landed kills landed, $violations with violations"
if [ "$done_points" -ne "$points" ]; then
  grep -hv ' Killed  ' "$work"/worker.*.log | tail -n 20 >&2
  echo "crash sweep: only $done_points of $points points ran" >&2
  exit 2
fi
[ "$violations" -eq 0 ]
