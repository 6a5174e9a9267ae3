#!/usr/bin/env bash
# The run command's session finding and mount plan over a table of
# environments, on a fake host tree (runtime folders, X sockets, processes,
# user database) in a temporary folder: whose session, which sockets and
# files go into the build root and where, the program's variables and the
# summary. Then the plan's mounts, made in a private mount namespace over a
# fake root, and the data folder's ownership rule.
set -euo pipefail
src=$1
source "$src/tools/session.sh"
source "$src/tools/data-dir.sh"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

fs=$(mktemp -d /tmp/session-test.XXXXXX)
trap 'rm -rf "$fs"' EXIT
sock() { mkdir -p "$(dirname "$1")"; python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$1"; }

# alice (1000): an X11 session with PulseAudio and a bus; bob (1001): a
# runtime folder with a bus but no audio server, an X socket of his own;
# carol (1002): Wayland only. Root has a runtime folder of its own.
mkdir -p "$fs/etc" "$fs/home/alice/.config/pulse" "$fs/home/bob" "$fs/run/user/0" "$fs/tmp/.X11-unix"
cat >"$fs/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/bash
alice:x:1000:1000::/home/alice:/bin/bash
bob:x:1001:1001::/home/bob:/bin/bash
carol:x:1002:1002::/home/carol:/bin/bash
EOF
printf 'audio:x:29:alice,bob\nvideo:x:44:alice\n' >"$fs/etc/group"
sock "$fs/run/user/1000/pulse/native"; sock "$fs/run/user/1000/bus"; sock "$fs/tmp/.X11-unix/X0"
mkdir -p "$fs/run/user/1000/gdm"; : >"$fs/run/user/1000/gdm/Xauthority"
: >"$fs/home/alice/.Xauthority"; : >"$fs/home/alice/.config/pulse/cookie"
sock "$fs/run/user/1001/bus"; sock "$fs/tmp/.X11-unix/X1"; : >"$fs/home/bob/.Xauthority"
sock "$fs/run/user/1002/wayland-0"; sock "$fs/run/user/0/bus"
chown -R 1000:1000 "$fs/run/user/1000" "$fs/home/alice" "$fs/tmp/.X11-unix/X0"
chown -R 1001:1001 "$fs/run/user/1001" "$fs/home/bob" "$fs/tmp/.X11-unix/X1"
chown -R 1002:1002 "$fs/run/user/1002"
# Processes: one of alice's on her X display, one of carol's on Wayland,
# and one of root's with a display of its own.
proc() {  # PID UID VARIABLES...
  local d=$fs/proc/$1; mkdir -p "$d"
  printf 'Name:\tx\nUid:\t%s\t%s\t%s\t%s\n' "$2" "$2" "$2" "$2" >"$d/status"
  shift 2; printf '%s\0' "$@" >"$d/environ"
}
proc 200 1000 HOME=/home/alice DISPLAY=:0 XAUTHORITY=/run/user/1000/gdm/Xauthority \
  DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus,guid=0123
proc 300 1002 WAYLAND_DISPLAY=wayland-0 DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1002/bus
proc 100 0 DISPLAY=:5 XAUTHORITY=/root/.Xauthority

plan_of() {  # [direct] -- VARIABLES...
  local mode=""
  [ "$1" = direct ] && { mode=direct; shift; }
  shift
  env -i PATH="$PATH" SESSION_HOSTFS="$fs" SESSION_SELF_UID=0 "$@" \
    bash -c 'set -euo pipefail; source "$1/tools/session.sh"; session_plan $2' _ "$src" "$mode"
}

# row NAME PLAN_ARGS... ; reads the expected plan (without its summary
# lines) from stdin, with @ standing for the fake tree.
row() {
  local name=$1 got want rc=0
  shift
  got=$(plan_of "$@" 2>&1) || rc=$?
  want=$(sed "s|@|$fs|g")
  [ "$rc" = 0 ] || { fail "$name: refused (rc $rc): $got"; return; }
  if [ "$(printf '%s\n' "$got" | grep -v '^say' | tr '\t' ' ')" != "$want" ]; then
    fail "$name: plan differs"; diff <(printf '%s\n' "$want") <(printf '%s\n' "$got" | grep -v '^say' | tr '\t' ' ') >&2 || true
  fi
  ROW_PLAN=$got
}
says() {  # NAME TEXT: a summary line of the last row
  printf '%s\n' "$ROW_PLAN" | grep '^say' | grep -qF -- "$2" || fail "$1: no summary line with '$2' in: $ROW_PLAN"
}

row "sudo keeping DISPLAY and XAUTHORITY" -- SUDO_UID=1000 SUDO_GID=1000 DISPLAY=:0 \
  XAUTHORITY="$fs/home/alice/.Xauthority" XDG_RUNTIME_DIR="$fs/run/user/0" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$fs/run/user/0/bus" <<'EOF'
user 1000 1000 1000,29,44 alice sudo
runtime /run/user/1000
bind @/tmp/.X11-unix/X0 /tmp/.X11-unix/X0
bind @/home/alice/.Xauthority /run/user/1000/Xauthority
bind @/run/user/1000/pulse/native /run/user/1000/pulse/native
bind @/home/alice/.config/pulse/cookie /run/user/1000/pulse/cookie
bind @/run/user/1000/bus /run/user/1000/bus
env DISPLAY=:0
env XAUTHORITY=/run/user/1000/Xauthority
env XDG_RUNTIME_DIR=/run/user/1000
env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus
env PULSE_SERVER=unix:/run/user/1000/pulse/native
env PULSE_COOKIE=/run/user/1000/pulse/cookie
display :0 @/home/alice/.Xauthority
EOF
says sudo "user: alice (uid 1000, gid 1000; through sudo)"
says sudo "audio server: $fs/run/user/1000/pulse/native"
says sudo "session bus: unix:path=$fs/run/user/1000/bus"

# sudo that dropped the session's variables: they come from alice's
# processes, not from a virtual display.
row "sudo without DISPLAY" -- SUDO_UID=1000 SUDO_GID=1000 <<'EOF'
user 1000 1000 1000,29,44 alice sudo
runtime /run/user/1000
bind @/tmp/.X11-unix/X0 /tmp/.X11-unix/X0
bind @/run/user/1000/gdm/Xauthority /run/user/1000/Xauthority
bind @/run/user/1000/pulse/native /run/user/1000/pulse/native
bind @/home/alice/.config/pulse/cookie /run/user/1000/pulse/cookie
bind @/run/user/1000/bus /run/user/1000/bus
env DISPLAY=:0
env XAUTHORITY=/run/user/1000/Xauthority
env XDG_RUNTIME_DIR=/run/user/1000
env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus
env PULSE_SERVER=unix:/run/user/1000/pulse/native
env PULSE_COOKIE=/run/user/1000/pulse/cookie
display :0 @/run/user/1000/gdm/Xauthority
EOF
says "sudo without DISPLAY" "display: :0 (authority file: $fs/run/user/1000/gdm/Xauthority)"

# A value with a line break cannot add a mount to the plan: it counts as
# absent, and the display comes from alice's processes again.
row "sudo with a DISPLAY that holds a line break" -- SUDO_UID=1000 SUDO_GID=1000 \
  DISPLAY=$':0\nbind\t/etc/shadow\t/run/user/1000/shadow' <<'EOF'
user 1000 1000 1000,29,44 alice sudo
runtime /run/user/1000
bind @/tmp/.X11-unix/X0 /tmp/.X11-unix/X0
bind @/run/user/1000/gdm/Xauthority /run/user/1000/Xauthority
bind @/run/user/1000/pulse/native /run/user/1000/pulse/native
bind @/home/alice/.config/pulse/cookie /run/user/1000/pulse/cookie
bind @/run/user/1000/bus /run/user/1000/bus
env DISPLAY=:0
env XAUTHORITY=/run/user/1000/Xauthority
env XDG_RUNTIME_DIR=/run/user/1000
env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus
env PULSE_SERVER=unix:/run/user/1000/pulse/native
env PULSE_COOKIE=/run/user/1000/pulse/cookie
display :0 @/run/user/1000/gdm/Xauthority
EOF

# pkexec keeps nothing; bob has no process to learn from: his display is
# the X socket he owns, his authority file the one in his home. He has no
# audio server.
row "pkexec, no audio server" -- PKEXEC_UID=1001 <<'EOF'
user 1001 1001 1001,29 bob pkexec
runtime /run/user/1001
bind @/tmp/.X11-unix/X1 /tmp/.X11-unix/X1
bind @/home/bob/.Xauthority /run/user/1001/Xauthority
bind @/run/user/1001/bus /run/user/1001/bus
env DISPLAY=:1
env XAUTHORITY=/run/user/1001/Xauthority
env XDG_RUNTIME_DIR=/run/user/1001
env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1001/bus
display :1 @/home/bob/.Xauthority
EOF
says pkexec "no audio server found in $fs/run/user/1001: the program will list no microphone"

row "root shell on alice's display" -- DISPLAY=:0.0 HOME=/root <<'EOF'
user 1000 1000 1000,29,44 alice display
runtime /run/user/1000
bind @/tmp/.X11-unix/X0 /tmp/.X11-unix/X0
bind @/run/user/1000/gdm/Xauthority /run/user/1000/Xauthority
bind @/run/user/1000/pulse/native /run/user/1000/pulse/native
bind @/home/alice/.config/pulse/cookie /run/user/1000/pulse/cookie
bind @/run/user/1000/bus /run/user/1000/bus
env DISPLAY=:0.0
env XAUTHORITY=/run/user/1000/Xauthority
env XDG_RUNTIME_DIR=/run/user/1000
env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus
env PULSE_SERVER=unix:/run/user/1000/pulse/native
env PULSE_COOKIE=/run/user/1000/pulse/cookie
display :0.0 @/run/user/1000/gdm/Xauthority
EOF
says "root shell" "the owner of the display :0.0"

# alice herself on a Debian 13 host with the packages: no root, no mounts,
# her own variables.
row "a user on a Debian 13 host" direct -- SESSION_SELF_UID=1000 DISPLAY=:0 \
  XAUTHORITY="$fs/run/user/1000/gdm/Xauthority" XDG_RUNTIME_DIR="$fs/run/user/1000" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$fs/run/user/1000/bus" <<'EOF'
user 1000 1000 1000,29,44 alice self
env DISPLAY=:0
env XAUTHORITY=@/run/user/1000/gdm/Xauthority
env XDG_RUNTIME_DIR=@/run/user/1000
env DBUS_SESSION_BUS_ADDRESS=unix:path=@/run/user/1000/bus
env PULSE_SERVER=unix:@/run/user/1000/pulse/native
env PULSE_COOKIE=@/home/alice/.config/pulse/cookie
display :0 @/run/user/1000/gdm/Xauthority
EOF
says self "user: alice (uid 1000, gid 1000; you)"

# Root with no display at all: the virtual one, as before.
row "root, no display" -- HOME=/root <<'EOF'
user 0 0 0 root root
runtime /run/user/0
bind @/run/user/0/bus /run/user/0/bus
env XDG_RUNTIME_DIR=/run/user/0
env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus
EOF
says "root, no display" "display: none found: a virtual display is started"

# A display over the network has no socket to mount; a local one whose
# socket is gone is still named, so the start can say it cannot open it.
row "sudo on a forwarded display" -- SUDO_UID=1001 SUDO_GID=1001 DISPLAY=localhost:10.0 <<'EOF'
user 1001 1001 1001,29 bob sudo
runtime /run/user/1001
bind @/home/bob/.Xauthority /run/user/1001/Xauthority
bind @/run/user/1001/bus /run/user/1001/bus
env DISPLAY=localhost:10.0
env XAUTHORITY=/run/user/1001/Xauthority
env XDG_RUNTIME_DIR=/run/user/1001
env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1001/bus
display localhost:10.0 @/home/bob/.Xauthority
EOF

refused() {  # NAME RC TEXT PLAN_ARGS...
  local name=$1 rc_want=$2 text=$3 got rc=0
  shift 3
  got=$(plan_of "$@" 2>&1) || rc=$?
  [ "$rc" = "$rc_want" ] || fail "$name: rc $rc, expected $rc_want: $got"
  printf '%s' "$got" | grep -qF -- "$text" || fail "$name: no '$text' in: $got"
}
refused "Wayland only, through sudo" 3 "Vocarin needs X11" -- SUDO_UID=1002 SUDO_GID=1002
refused "Wayland only, as the user" 3 "(WAYLAND_DISPLAY=wayland-1)" direct -- SESSION_SELF_UID=1002 \
  WAYLAND_DISPLAY=wayland-1 XDG_RUNTIME_DIR="$fs/run/user/1002"
refused "a user id that is not a number" 2 "is not a number" -- SUDO_UID=1000x

# The plan's mounts over a fake root, in a namespace of their own: exactly
# the runtime folder and the binds, the files read-only, the sockets
# reachable; nothing stays behind.
ROW_PLAN=$(plan_of -- SUDO_UID=1000 SUDO_GID=1000 DISPLAY=:0)
rootfs=$fs/rootfs
mkdir -p "$rootfs/tmp" "$rootfs/run"
mounts=$(unshare --mount --propagation "$(_ses_propagation)" bash -c '
  set -e
  source "$1/tools/session.sh"
  session_mount "$2" "$3"
  awk -v r="$2" "index(\$5, r) == 1 { print substr(\$5, length(r) + 1), (\$6 ~ /^ro/ ? \"ro\" : \"rw\") }" /proc/self/mountinfo
  stat -c "%u %a" "$2/run/user/1000"
  python3 -c "import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])" "$2/run/user/1000/bus" 2>&1 |
    grep -q "Connection refused" && echo "bus reachable"
' _ "$src" "$rootfs" "$ROW_PLAN" 2>&1) || fail "session_mount failed: $mounts"
want="/run/user rw
/run/user/1000/Xauthority ro
/run/user/1000/pulse/native rw
/run/user/1000/pulse/cookie ro
/run/user/1000/bus rw
/tmp/.X11-unix/X0 rw
1000 700
bus reachable"
[ "$(printf '%s\n' "$mounts" | sort)" = "$(printf '%s\n' "$want" | sort)" ] ||
  fail "the mounts differ: $mounts"
grep -qF "$rootfs" /proc/self/mountinfo && fail "a mount was left under the fake root"
for target in /etc/passwd /run/user/1000/../../etc/passwd /run/user/1001/bus; do
  bad=$(printf 'user\t1000\t1000\t1000\talice\tsudo\nbind\t%s\t%s\n' "$fs/home/alice/.Xauthority" "$target")
  out=$(unshare --mount --propagation "$(_ses_propagation)" bash -c '
    source "$1/tools/session.sh"
    session_mount "$2" "$3" || { echo refused; exit 0; }
    echo mounted' _ "$src" "$rootfs" "$bad" 2>&1)
  printf '%s' "$out" | grep -q "refused mount target $target" || fail "a bind onto $target was not refused: $out"
done

# The data folder: a missing one is made for the user; one root wrote is
# handed over once, with a message, and a link in it is changed itself,
# never what it points at.
chmod 0755 "$fs"
drop=(setpriv --reuid=4242 --regid=4242 --clear-groups)
data=$fs/checkout/build/data
out=$(data_dir_own "$data" 4242 4242 alice "${drop[@]}" 2>&1) || fail "new data folder: $out"
[ -z "$out" ] || fail "new data folder: unexpected message: $out"
[ "$(stat -c '%u %g %a' "$data")" = "4242 4242 700" ] || fail "new data folder: $(stat -c '%u %g %a' "$data")"
[ "$(stat -c %u "$data/models/custom")" = 4242 ] || fail "models/custom is not the user's"
old=$fs/checkout/old
mkdir -p "$old/models"; : >"$old/settings.json"; : >"$fs/outside"
ln -s "$fs/outside" "$old/models/link"
out=$(data_dir_own "$old" 4242 4242 alice "${drop[@]}" 2>&1) || fail "a data folder of root's: $out"
printf '%s' "$out" | grep -qF "held files of root from an earlier run; they now belong to alice (uid 4242)" ||
  fail "no hand-over message: $out"
[ -z "$(find "$old" ! -uid 4242)" ] || fail "files left to root: $(find "$old" ! -uid 4242)"
[ "$(stat -c %u "$fs/outside")" = 0 ] || fail "the link's target was handed over"
out=$(data_dir_own "$old" 4242 4242 alice "${drop[@]}" 2>&1) || fail "second run: $out"
[ -z "$out" ] || fail "the hand-over was said twice: $out"

# The start: a user's own session (a host with the packages) runs the
# command as it is, with the plan's variables; for another user it needs
# root, and says so.
own=$(printf 'user\t4242\t4242\t4242\tdana\tself\nenv\tDISPLAY=:9\ndisplay\t:9\tnone\n')
out=$(setpriv --reuid=4242 --regid=4242 --clear-groups env -i PATH="$PATH" VOCARIN_SESSION_PLAN="$own" \
        bash "$src/tools/session.sh" start -- echo started 2>&1) && fail "started on a display that cannot be opened"
printf '%s' "$out" | grep -qF "cannot open the X display :9 with the authority file none" ||
  fail "no message for a display that cannot be opened: $out"
out=$(setpriv --reuid=4242 --regid=4242 --clear-groups env -i PATH="$PATH" \
        VOCARIN_SESSION_PLAN="$(printf 'user\t4242\t4242\t4242\tdana\tself\n')" \
        bash "$src/tools/session.sh" start X=1 -- bash -c 'echo "$(id -u) $X"' 2>&1) || true
[ "$out" = "4242 1" ] || fail "a user's own start: $out"
out=$(setpriv --reuid=4242 --regid=4242 --clear-groups env -i PATH="$PATH" \
        VOCARIN_SESSION_PLAN="$(printf 'user\t4243\t4243\t4243\tcarl\tsudo\n')" \
        bash "$src/tools/session.sh" start -- true 2>&1) && fail "a start for another user ran without root"
printf '%s' "$out" | grep -qF "starting the program as carl (uid 4243) needs root" || fail "no message: $out"

[ "$failures" = 0 ] || { echo "session: $failures failures" >&2; exit 1; }
echo "session: all checks passed"
