# Shell helpers shared by the run and benchmark scripts (source this file; it runs nothing itself).
#
#   wait_for SECONDS DESCRIPTION COMMAND...   polls COMMAND until it succeeds; fails with a message
#   start_private_desktop DIR                 Xvfb + openbox + a private session bus under DIR; exports
#                                             DISPLAY, DBUS_SESSION_BUS_ADDRESS and NO_AT_BRIDGE and
#                                             appends every pid it starts to the caller's `pids` array

wait_for() {
  local seconds=$1 what=$2; shift 2
  # By the clock, not by tries: on a busy machine each try itself takes a while.
  local deadline=$(( SECONDS + seconds ))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "${0##*/}: timed out waiting for $what" >&2
      return 1
    fi
    sleep 0.02
  done
}

start_private_desktop() {
  local dir=$1
  mkdir -p "$dir/bus/services"
  rm -f "$dir/display" "$dir/bus/socket" "$dir/bus/address"
  Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp > "$dir/display" 2> "$dir/xvfb.log" &
  pids+=($!)
  wait_for 20 "Xvfb" test -s "$dir/display" || return 1
  export DISPLAY=":$(head -n1 "$dir/display")"
  # Without a window manager no window is ever active or minimised.
  openbox --sm-disable > "$dir/openbox.log" 2>&1 &
  pids+=($!)
  wait_for 60 "openbox" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' ||
    { tail -n 5 "$dir/openbox.log" "$dir/xvfb.log" >&2; return 1; }
  # A session bus that starts nothing by itself: its only service folder is empty. WebKit needs the
  # stock session policy's eavesdrop permissions.
  cat > "$dir/bus/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus/socket</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/bus/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/bus/session.conf" --nofork --print-address=1 > "$dir/bus/address" 2> "$dir/bus.log" &
  pids+=($!)
  wait_for 20 "the session bus" test -s "$dir/bus/address" || return 1
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/bus/address")
  export NO_AT_BRIDGE=1
}
