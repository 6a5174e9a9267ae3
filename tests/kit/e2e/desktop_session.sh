#!/usr/bin/env bash
# A user's desktop session as a display manager and the session's services
# make it, for the end-to-end run of the run command's start:
#   desktop_session.sh start DIR UID   prints the session's NAME=VALUE lines
#   desktop_session.sh stop DIR        ends what start began
# Run as root; everything runs as UID (gid UID) with DIR/home as its home
# and DIR/run (mode 0700) as its runtime folder, in a mount namespace whose
# user database has an entry "session<UID>" (as the user's own system has;
# the build root itself has none):
# an X display whose authority file holds a real cookie, a PulseAudio daemon
# with cookie authentication (module loading allowed, so a test can add a
# virtual microphone), and a D-Bus session bus at DIR/run/bus.
set -euo pipefail
cmd=${1:-} dir=${2:-}
[ -n "$dir" ] || { echo "usage: desktop_session.sh start DIR UID | stop DIR" >&2; exit 2; }

if [ "$cmd" = stop ]; then
  [ -f "$dir/pids" ] || exit 0
  pids=$(cat "$dir/pids")
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  for pid in $pids; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$dir/pids"
  exit 0
fi
[ "$cmd" = start ] || { echo "desktop_session.sh: unknown command $cmd" >&2; exit 2; }
uid=$3
run=$dir/run home=$dir/home
if [ "${_SESSION_NS:-}" != 1 ]; then
  ns=unchanged
  mountpoint -q / && ns=private
  exec unshare --mount --propagation "$ns" -- env _SESSION_NS=1 bash "$0" "$@"
fi
ids=$(mktemp -d /tmp/session-ids.XXXXXX)
cp /etc/passwd /etc/group "$ids/"
printf 'session%s:x:%s:%s::%s:/bin/sh\n' "$uid" "$uid" "$uid" "$home" >>"$ids/passwd"
printf 'session%s:x:%s:\n' "$uid" "$uid" >>"$ids/group"
chmod 0644 "$ids/passwd" "$ids/group"
mount --bind "$ids/passwd" /etc/passwd
mount --bind "$ids/group" /etc/group
rm -rf "$ids"
mkdir -p /tmp/.X11-unix; chmod 1777 /tmp/.X11-unix
mkdir -p "$run" "$home/.config"
chown "$uid:$uid" "$run" "$home" "$home/.config"
chmod 0755 "$dir"; chmod 0700 "$run" "$home"
as=(setpriv --reuid="$uid" --regid="$uid" --clear-groups
    env -i PATH=/usr/bin:/bin HOME="$home" USER="session$uid" XDG_RUNTIME_DIR="$run" XDG_CONFIG_HOME="$home/.config")
fail() { echo "desktop_session.sh: $*" >&2; exit 1; }

# The X server reads every cookie of its authority file; the client entry
# for its display number is added once that is known.
auth=$home/.Xauthority
cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
"${as[@]}" xauth -q -i -f "$auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null
[ -s "$auth" ] || fail "no cookie in $auth"
fifo=$dir/displayfd
rm -f "$fifo"; mkfifo "$fifo"
"${as[@]}" Xvfb -displayfd 3 -auth "$auth" -screen 0 1280x800x24 -nolisten tcp -noreset \
  3>"$fifo" >"$dir/xvfb.log" 2>&1 </dev/null &
echo $! >>"$dir/pids"
read -r -t 20 n <"$fifo" && [ -n "$n" ] || fail "Xvfb did not start (see $dir/xvfb.log)"
rm -f "$fifo"
"${as[@]}" xauth -q -i -f "$auth" add ":$n" MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null

out=$("${as[@]}" dbus-daemon --session --fork --print-address=1 --print-pid=1 \
        --address="unix:path=$run/bus" 2>"$dir/dbus.log" </dev/null) || fail "no session bus (see $dir/dbus.log)"
printf '%s\n' "$out" | sed -n 2p >>"$dir/pids"

"${as[@]}" PULSE_RUNTIME_PATH="$run/pulse" PULSE_STATE_PATH="$home/.config/pulse" \
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit=yes --disallow-module-loading=no \
  --use-pid-file=no --system=no -n \
  --load="module-native-protocol-unix socket=$run/pulse/native" \
  --load="module-null-sink sink_name=session_speakers rate=48000 channels=2" \
  --load="module-always-sink" >"$dir/pulseaudio.log" 2>&1 </dev/null &
echo $! >>"$dir/pids"
for _ in $(seq 1 100); do
  [ -S "$run/pulse/native" ] && [ -s "$home/.config/pulse/cookie" ] && break
  sleep 0.1
done
[ -S "$run/pulse/native" ] || fail "PulseAudio did not start (see $dir/pulseaudio.log)"

# The session's leader, as a desktop has one: a process of the user's
# holding the session's variables, where the run command finds them.
"${as[@]}" DISPLAY=":$n" XAUTHORITY="$auth" DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus" \
  sleep infinity </dev/null >/dev/null 2>&1 &
echo $! >>"$dir/pids"

echo "DISPLAY=:$n"
echo "XAUTHORITY=$auth"
echo "XDG_RUNTIME_DIR=$run"
echo "DBUS_SESSION_BUS_ADDRESS=unix:path=$run/bus"
echo "PULSE_SERVER=unix:$run/pulse/native"
echo "PULSE_COOKIE=$home/.config/pulse/cookie"
