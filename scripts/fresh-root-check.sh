#!/usr/bin/env bash
# Proves that CI lands on a fresh machine: builds a minimal Debian 12 root with debootstrap, clones this
# repository into it (its committed HEAD) and runs .ci/run there as root with CI=true, no stdin and no
# display, then prints how long each step took. Exits with .ci/run's status.
#
#   sudo scripts/fresh-root-check.sh [ROOT_DIR]     (default: a new folder under /var/tmp)
#
# The Debian mirror is the one this machine's apt uses (its /etc/apt/sources.list*). The root gets /proc,
# /sys, /dev, /dev/pts and a fresh /run; no fuse or loop device is promised, so the card-image mount tests
# may skip. The root is removed afterwards unless LW_FRESH_KEEP=1 (or the run failed, to look into it).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "fresh-root-check: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
for tool in debootstrap chroot git mount; do
  command -v "$tool" > /dev/null || { echo "fresh-root-check: $tool is missing (apt-get install debootstrap git)" >&2; exit 1; }
done

# The first Debian mirror apt is configured with for bookworm's main component, one-line or deb822 form.
debian_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                       if ($(i+1) == "bookworm") for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush() { if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ && comps ~ /(^| )main( |$)/) { split(uris, u, " "); print u[1] }
                            types = uris = suites = comps = "" }
         /^[ \t]*#/ { next }
         /^[ \t]*$/ { flush(); next }
         { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ /, "")
           if (key == "types") types = $0; else if (key == "uris") uris = $0
           else if (key == "suites") suites = $0; else if (key == "components") comps = $0 }
         END { flush() }' "$f"
  done
}
mirror=$(debian_mirror | head -n1)
[ -n "$mirror" ] || { echo "fresh-root-check: no bookworm main mirror in /etc/apt/sources.list*" >&2; exit 1; }

root=${1:-$(mktemp -d /var/tmp/lw-fresh-root.XXXXXX)}
mkdir -p "$root"
root=$(cd "$root" && pwd)
[ "$root" != / ] || { echo "fresh-root-check: refusing / as the root" >&2; exit 1; }
# The root's own folder is its "/": as on any machine, others may pass through it (mktemp made it 0700,
# and then an unprivileged user, such as apt's _apt or a test's child, could reach nothing inside).
chmod 0755 "$root"
log=$root.log
echo "fresh root: $root (mirror $mirror, log of debootstrap: $log)"

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[$i]}" 2> /dev/null || umount -l "${mounted[$i]}" || true
  done
  mounted=()
}
# Processes the run left behind inside the root (a bus, a display): stopped by pid before unmounting.
stop_leftovers() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2> /dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2> /dev/null || true
  done
}
status=1
finish() {
  stop_leftovers
  unmount_all
  if [ "$status" -eq 0 ] && [ "${LW_FRESH_KEEP:-}" != 1 ]; then
    if findmnt -rn -o TARGET | grep -q "^$root/"; then
      echo "fresh-root-check: something is still mounted under $root; leaving it" >&2
    else
      rm -rf --one-file-system "$root"
    fi
  else
    echo "fresh root kept: $root"
  fi
}
trap finish EXIT
bind() { mkdir -p "$root$2"; mount "${@:3}" "$1" "$root$2"; mounted+=("$root$2"); }

t0=$(date +%s)
if [ ! -x "$root/bin/bash" ]; then
  debootstrap --variant=minbase bookworm "$root" "$mirror" > "$log" 2>&1 ||
    { tail -n 30 "$log" >&2; echo "fresh-root-check: debootstrap failed" >&2; exit 1; }
fi
t1=$(date +%s)

cp /etc/resolv.conf "$root/etc/resolv.conf"
# As in any chroot: packages must not start their daemons here (nothing would stop them).
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
rm -rf "$root/root/lapwarden"
git clone -q --no-hardlinks "$repo" "$root/root/lapwarden"
echo "cloned $(git -C "$root/root/lapwarden" log -1 --format='%h %s')"

bind proc /proc -t proc
bind sysfs /sys -t sysfs
bind /dev /dev --bind
bind /dev/pts /dev/pts --bind
bind tmpfs /run -t tmpfs -o mode=0755
bind tmpfs /dev/shm -t tmpfs -o mode=1777

t2=$(date +%s)
set +e
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 TERM=dumb CI=true /bin/bash -c 'cd /root/lapwarden && exec bash .ci/run' < /dev/null
status=$?
set -e
t3=$(date +%s)

minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
echo
echo "fresh-root-check: debootstrap $(minutes $((t1 - t0))), .ci/run $(minutes $((t3 - t2))) (exit $status)"
exit "$status"
