#!/usr/bin/env bash
# The run command's start against a hostile session. Run as root (the test
# command does): it makes two users of its own (in a private mount
# namespace, so the user database goes with it) and plays the user.
#  1. Root's part (tools/run.sh, with its build, its start and bubblewrap's
#     install replaced by recorders): it acts only on the launcher's numbers;
#     a user's planted functions, PATH and socket names never reach a root
#     process (a marker file root would write stays absent); the drop has no
#     new privileges and no capabilities; build/home and the data folder are
#     never followed through a link, and another user's files in the data
#     folder are not handed over.
#  2. The user's part (tools/session.sh) on a hostile session tree: names
#     with line breaks, spaces, globs and $(...) in every value it reads,
#     every bound path a link to a root-only file or socket. Its bubblewrap
#     sandbox is started for real, and as the user nothing in it is readable
#     or connectable through /proc/<pid>/root that the user could not reach
#     directly.
#  3. The refusals: Wayland only, a display with a host part, a display that
#     cannot be opened, no audio server or bus answering (stale sockets),
#     user namespaces off.
set -euo pipefail
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
src=$1
U=4243 V=4244
if [ "${_SESSION_TEST_NS:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "session test: needs root (it plays two users)" >&2; exit 1; }
  ns=unchanged; mountpoint -q / && ns=private
  exec unshare --mount --propagation "$ns" -- env _SESSION_TEST_NS=1 bash "$0" "$@"
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
t=$(mktemp -d /tmp/session-test.XXXXXX)
x11_made=() bg_pids=()
cleanup() {
  for p in "${bg_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for s in "${x11_made[@]}"; do rm -f -- "$s"; done
  rm -rf "$t"
}
trap cleanup EXIT
chmod 0755 "$t"
marker=$t/marker
mkdir "$t/u"; chown $U:$U "$t/u"  # what alice's side writes

# Two users of our own: alice (U) plays the desktop user, vic (V) the other.
cp /etc/passwd /etc/group "$t/"
printf 'alice:x:%s:%s::%s/home:/bin/bash\nvic:x:%s:%s::/nonexistent:/bin/bash\n' "$U" "$U" "$t" "$V" "$V" >>"$t/passwd"
printf 'alice:x:%s:\nvic:x:%s:\n' "$U" "$V" >>"$t/group"
chmod 0644 "$t/passwd" "$t/group"
mount --bind "$t/passwd" /etc/passwd
mount --bind "$t/group" /etc/group
as_u() { setpriv --reuid=$U --regid=$U --clear-groups "$@"; }
sock() { python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$1"; }
# A listening socket that answers nobody in particular.
listen() { python3 -c 'import socket, sys, time; s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(); time.sleep(600)' "$1" & bg_pids+=($!); }
can_connect() { python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$1" 2>/dev/null; }

# Root-only things: a file (0644) and a socket (listening, 0666) inside a
# 0700 folder of root's, and a listening socket of mode 0600 in the open.
mkdir -m 0700 "$t/rootonly"; echo secret >"$t/rootonly/secret"; chmod 0644 "$t/rootonly/secret"
listen "$t/rootonly/sock"
listen "$t/rootsock"
for _ in $(seq 50); do [ -S "$t/rootsock" ] && [ -S "$t/rootonly/sock" ] && break; sleep 0.1; done
chmod 0666 "$t/rootonly/sock"; chmod 0600 "$t/rootsock"
# An evil cmake and functions the user plants wherever a value is read.
mkdir -p "$t/evil"; printf '#!/bin/sh\ntouch %s\n' "$marker" >"$t/evil/cmake"; chmod 0755 "$t/evil/cmake"
evil_fn="() { touch $marker; }"
# Names of sockets and files: a line break, a space, a tab, a glob, $(...).
hostile=($'\n' ' ' $'\t' '*' '$(touch marker)')

### 1. Root's part.
co=$t/co
mkdir -p "$co/tools" "$co/build"
cp "$src/tools/run.sh" "$src/tools/data-dir.sh" "$co/tools/"
printf '#!/bin/sh\nexit 0\n' >"$co/tools/host-ready.sh"
# The build: records who ran it and what it saw.
cat >"$co/tools/inroot.sh" <<EOF
#!/bin/bash
{ echo "build \$(id -u) \$*"; declare -F | grep -c BASH_FUNC_ || true; env | grep -c '^BASH_FUNC' || true; } >>"$t/build.log"
EOF
# The user's part: who it runs as and with what.
cat >"$co/tools/session.sh" <<EOF
#!/bin/bash
{ echo "ruid \$(id -ru) euid \$(id -u) groups \$(id -G)"
  grep -E '^(NoNewPrivs|CapInh|CapPrm|CapEff|CapBnd|CapAmb):' /proc/self/status | tr -s '\t' ' '
  echo "args \$*"; env | sort; } >"$t/u/launch.log"
EOF
chmod 0755 "$co/tools/"*.sh
chown -R $U:$U "$co"; chown root:root "$co/build"
# alice's hostile session: a process with planted variables, sockets with
# hostile names in the X socket folder.
setpriv --reuid=$U --regid=$U --clear-groups env -i "BASH_FUNC_cmake%%=$evil_fn" PATH="$t/evil:/usr/bin:/bin" DISPLAY=$':0\nenv\tBASH_FUNC_cmake%%=x' \
  XAUTHORITY="/tmp/\$(touch $marker)" sleep 600 &
bg_pids+=($!)
mkdir -p /tmp/.X11-unix; chmod 1777 /tmp/.X11-unix
n=0
for h in "${hostile[@]}"; do
  s="/tmp/.X11-unix/X9${n}${h}"; n=$((n + 1))
  as_u python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$s" && x11_made+=("$s")
done
for d in 7 8; do
  rm -f "/tmp/.X11-unix/X$d$$"; x11_made+=("/tmp/.X11-unix/X$d$$")
done
dnum=$(( ($$ % 900) + 8000 ))
as_u python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "/tmp/.X11-unix/X$dnum"
x11_made+=("/tmp/.X11-unix/X$dnum")
ln -s "/tmp/.X11-unix/X$dnum" "/tmp/.X11-unix/X$((dnum + 1))"; x11_made+=("/tmp/.X11-unix/X$((dnum + 1))")

# root ENV... : runs the root part as root with only ENV, like a launcher.
root_run() {
  rm -f "$t/u/launch.log" "$t/build.log"
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@" bash "$co/tools/run.sh" --hello 2>&1
}
root_ok() {  # NAME ENV...: the drop happened, clean
  local name=$1 out; shift
  out=$(root_run "$@") || { fail "$name: refused: $out"; return; }
  [ -f "$t/u/launch.log" ] || { fail "$name: the user's part did not start: $out"; return; }
  local log; log=$(cat "$t/u/launch.log")
  grep -qx "ruid $U euid $U groups $U" <<<"$log" || fail "$name: not alice: $log"
  grep -qx 'NoNewPrivs: 1' <<<"$log" || fail "$name: new privileges allowed"
  for c in CapInh CapPrm CapEff CapAmb; do grep -qx "$c: 0000000000000000" <<<"$log" || fail "$name: $c not empty"; done
  grep -qx "args launch --hello" <<<"$log" || fail "$name: arguments: $log"
  grep -qx "PATH=/usr/local/bin:/usr/bin:/bin" <<<"$log" || fail "$name: PATH not fixed"
  grep -qx "HOME=$t/home" <<<"$log" || fail "$name: HOME is not the passwd entry's"
  grep -q '^SUDO_\|^PKEXEC_\|^BASH_FUNC' <<<"$log" && fail "$name: launcher or planted variables passed on"
  [ "$(head -n 1 "$t/build.log")" = "build 0 tools/run.sh --build" ] || fail "$name: the build: $(cat "$t/build.log")"
  [ "$(sed -n '2,3p' "$t/build.log" | tr '\n' ' ')" = "0 0 " ] || fail "$name: the build saw planted functions"
  ROW_OUT=$out
}
root_refused() {  # NAME TEXT ENV...
  local name=$1 text=$2 out rc=0; shift 2
  out=$(root_run "$@") && rc=0 || rc=$?
  [ "$rc" != 0 ] || fail "$name: not refused"
  [ ! -f "$t/u/launch.log" ] || fail "$name: the user's part started"
  grep -qF -- "$text" <<<"$out" || fail "$name: no '$text' in: $out"
}
root_ok "sudo" SUDO_UID=$U SUDO_GID=$U SUDO_COMMAND=x
root_ok "pkexec" PKEXEC_UID=$U
root_ok "a root shell on alice's display" DISPLAY=":$dnum"
grep -qx "VOCARIN_RUN_AS=display" "$t/u/launch.log" || fail "display owner: not said"
root_refused "a link as the display's socket" "is not a socket" DISPLAY=":$((dnum + 1))"
root_refused "a display with a host part" "host part" DISPLAY=localhost:10.0
root_refused "a display with a line break" "host part" DISPLAY=$':0\nbind\t/etc/shadow\tx'
root_refused "a display of five digits" "host part" DISPLAY=:12345
root_refused "a user id that is not a number" "is not a number" SUDO_UID=1000x
root_refused "a user id with no entry" "no entry" SUDO_UID=4299
# build/home and the data folder: a link is refused and its target keeps
# its owner; another user's files stay theirs; root's files are handed over
# once, a link among them changed itself and not its target.
rm -rf "$co/build/home" "$co/build/data"
ln -s "$t/rootonly" "$co/build/home"
root_refused "build/home as a link to a folder of root's" "build/home is a link; remove it" SUDO_UID=$U SUDO_GID=$U
rm "$co/build/home"
ln -s "$t/rootonly" "$co/build/data"
root_refused "the data folder as a link" "build/data is a link; remove it" SUDO_UID=$U SUDO_GID=$U
[ "$(stat -c %u "$t/rootonly")" = 0 ] && [ "$(stat -c %u "$t/rootonly/secret")" = 0 ] || fail "a link's target was handed over"
rm "$co/build/data"
mkdir -p "$co/build/data/history"; echo x >"$co/build/data/history/vic.db"; chown -R $V:$V "$co/build/data/history"
root_refused "another user's files in the data folder" "holds files of other users (uid $V)" SUDO_UID=$U SUDO_GID=$U
[ "$(stat -c %u "$co/build/data/history/vic.db")" = $V ] || fail "vic's file was handed over"
rm -rf "$co/build/data"
mkdir -p "$co/build/data/models"; : >"$co/build/data/settings.json"; ln -s "$t/rootonly/secret" "$co/build/data/models/link"
root_ok "root's files in the data folder" SUDO_UID=$U SUDO_GID=$U
grep -qF "build/data held files of root from an earlier run; they now belong to alice (uid $U)" <<<"$ROW_OUT" ||
  fail "no hand-over message: $ROW_OUT"
[ -z "$(find "$co/build/data" "$co/build/home" ! -uid $U)" ] || fail "files left to root"
[ "$(stat -c '%u %a' "$co/build/home")" = "$U 700" ] || fail "build/home: $(stat -c '%u %a' "$co/build/home")"
[ "$(stat -c %u "$t/rootonly/secret")" = 0 ] || fail "the link's target was handed over"
root_ok "a second run" SUDO_UID=$U SUDO_GID=$U
grep -q "held files" <<<"$ROW_OUT" && fail "the hand-over was said twice"
[ ! -e "$marker" ] || fail "root ran something the user planted"

### 2. The user's part on a hostile session tree.
fs=$t/fs
rt=$fs/run/user/$U
mkdir -p "$fs/tmp/.X11-unix" "$rt/pulse" "$t/home/.config/pulse" "$fs/proc"
chmod 1777 "$fs/tmp/.X11-unix"
chown -R $U:$U "$fs/run/user/$U" "$t/home"
# Every bound path a link to something of root's.
ln -s "$t/rootonly/secret" "$t/home/.Xauthority"
ln -s "$t/rootonly/secret" "$t/home/.config/pulse/cookie"
ln -s "$t/rootonly/sock" "$rt/pulse/native"
ln -s "$t/rootsock" "$rt/bus"
ln -s "$t/rootsock" "$fs/tmp/.X11-unix/X3"
ln -s "$t/rootonly/sock" "$fs/tmp/.X11-unix/X4"
for h in "${hostile[@]}"; do as_u python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$fs/tmp/.X11-unix/X5$h" || true; done
as_u bash -c 'for h in "$@"; do : >"$0/bus$h"; mkdir -p "$0/pulse$h"; done' "$rt" "${hostile[@]}"
chown -h $U:$U "$rt/pulse/native" "$rt/bus" "$fs/tmp/.X11-unix/X3" "$fs/tmp/.X11-unix/X4" "$t/home/.Xauthority" "$t/home/.config/pulse/cookie"
chmod 0755 "$fs" "$fs/tmp" "$fs/run" "$fs/run/user"; chmod 1777 "$fs/tmp/.X11-unix"
# A process of alice's whose environment is all hostile.
mkdir -p "$fs/proc/200"
printf '%s\0' "DISPLAY=:3" "XAUTHORITY=/tmp/\$(touch $marker)" \
  "DBUS_SESSION_BUS_ADDRESS=unix:path=$rt/bus"$'\n'"x,guid=1" "BASH_FUNC_x%%=$evil_fn" >"$fs/proc/200/environ"
chown -R $U:$U "$fs/proc/200"

# find ENV...: the user's finding and bwrap arguments, NUL-separated.
find_as_u() {
  as_u env -i PATH=/usr/bin:/bin SESSION_HOSTFS="$fs" HOME="$t/home" "$@" \
    bash -c 'source "$1/tools/session.sh"; session_find; session_bwrap /; printf "%s\0" "${S_BWRAP[@]}"' _ "$src"
}
# Starts the sandbox (a sleep) with those arguments and checks it as alice.
probe_sandbox() {  # NAME ENV...
  local name=$1 pid i out; shift
  setpriv --reuid=$U --regid=$U --clear-groups env -i PATH=/usr/bin:/bin SESSION_HOSTFS="$fs" HOME="$t/home" "$@" bash -c '
    source "$1/tools/session.sh"; session_find; session_bwrap /
    exec bwrap "${S_BWRAP[@]}" --ro-bind-data 3 /etc/passwd -- sleep 60 3<<<"$S_PASSWD"' _ "$src" >"$t/probe.out" 2>&1 &
  pid=$!
  for i in $(seq 100); do
    out=$(pgrep -P "$(pgrep -P $pid 2>/dev/null | head -n 1)" 2>/dev/null | head -n 1) || true
    [ -n "$out" ] && [ -d "/proc/$out/root/run/user" ] && break
    out=""; sleep 0.1
  done
  if [ -z "$out" ]; then fail "$name: the sandbox did not start: $(cat "$t/probe.out")"; kill $pid 2>/dev/null; return; fi
  local r=/proc/$out/root
  # As alice, through the sandbox: nothing of root's.
  for f in "$r/run/user/$U/Xauthority" "$r/run/user/$U/pulse/cookie" "$r/etc/shadow"; do
    as_u cat -- "$f" 2>/dev/null | grep -q secret && fail "$name: $f reads root's file"
  done
  # The sockets bound connect exactly when they are alice's own.
  for s in "$r/run/user/$U/pulse/native" "$r/run/user/$U/bus" "$r"/tmp/.X11-unix/*; do
    [ -e "$s" ] || continue
    if as_u python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$s" 2>/dev/null; then
      [ "$SANDBOX_OWN" = 1 ] || fail "$name: $s connects to root's socket"
    else
      [ "$SANDBOX_OWN" = 0 ] || fail "$name: $s, alice's own socket, does not connect"
    fi
  done
  local have
  have=$(as_u ls -A "$r/run/user/$U" 2>&1 | sort | paste -sd' ')
  [ "$have" = "$SANDBOX_RUN" ] || fail "$name: the runtime folder inside holds: '$have'"
  have=$(as_u ls -A "$r/tmp" 2>&1 | sort | paste -sd' ')
  [ "$have" = "$SANDBOX_TMP" ] || fail "$name: /tmp inside holds: '$have'"
  [ "$(awk '$1 == "Uid:" { print $2 }' "/proc/$out/status")" = $U ] || fail "$name: the sandbox is not alice's"
  kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true
}
got=$(find_as_u XDG_RUNTIME_DIR=$'/run/user/x\nbind' 2>&1 | tr '\0' '\n') || fail "finding refused: $got"
# What the user cannot even look at is left out; a socket the user can see
# but not connect to (the bus's, X3's) may be bound: it stays unconnectable.
for path in "$t/rootonly/secret" "$t/rootonly/sock" "$fs/tmp/.X11-unix/X4" "$t/home/.Xauthority" \
            "$t/home/.config/pulse/cookie" "$rt/pulse/native"; do
  grep -qxF -- "$path" <<<"$got" && fail "bound although root's: $path"
done
grep -q 'touch' <<<"$got" && fail "a hostile value became an argument: $got"
SANDBOX_RUN="bus" SANDBOX_TMP=".X11-unix" SANDBOX_OWN=0
probe_sandbox "every path a link to root's things"
SANDBOX_RUN="" SANDBOX_TMP=".X11-unix"
probe_sandbox "hostile variables" DISPLAY=$'\n:0' XAUTHORITY="/tmp/\$(touch $marker)" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=/\$(touch $marker)" PULSE_SERVER=$'unix:/x\ny' PULSE_COOKIE="*" \
  XDG_RUNTIME_DIR="$rt/*"
# alice's own session, the sockets and files hers: exactly those are bound.
rm -f "$t/home/.Xauthority" "$t/home/.config/pulse/cookie" "$rt/pulse/native" "$rt/bus"
as_u bash -c 'echo cookie >"$1/.Xauthority"; echo c >"$1/.config/pulse/cookie"' _ "$t/home"
setpriv --reuid=$U --regid=$U --clear-groups python3 -c 'import socket, sys, time
ss = []
for p in sys.argv[1:]:
    s = socket.socket(socket.AF_UNIX); s.bind(p); s.listen(); ss.append(s)
time.sleep(600)' "$rt/pulse/native" "$rt/bus" "$fs/tmp/.X11-unix/X6" &
bg_pids+=($!)
for _ in $(seq 50); do [ -S "$fs/tmp/.X11-unix/X6" ] && break; sleep 0.1; done
SANDBOX_RUN="Xauthority bus pulse" SANDBOX_TMP=".X11-unix" SANDBOX_OWN=1
probe_sandbox "alice's own session" DISPLAY=:6
got=$(find_as_u DISPLAY=:6 | tr '\0' '\n')
for want in "$fs/tmp/.X11-unix/X6" /tmp/.X11-unix/X6 "$t/home/.Xauthority" "$rt/pulse/native" "$rt/bus" \
            "$t/home/.config/pulse/cookie" "unix:path=/run/user/$U/bus" "unix:/run/user/$U/pulse/native"; do
  grep -qxF -- "$want" <<<"$got" || fail "alice's own session: no '$want' among the arguments"
done
[ ! -e "$marker" ] || fail "something the user planted ran"

### 3. The refusals.
refused_u() {  # NAME RC TEXT ENV...
  local name=$1 rc_want=$2 text=$3 out rc=0; shift 3
  out=$(find_as_u "$@" 2>&1) || rc=$?
  [ "$rc" = "$rc_want" ] || fail "$name: rc $rc, expected $rc_want: $out"
  grep -qF -- "$text" <<<"$out" || fail "$name: no '$text' in: $out"
}
as_u python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$rt/wayland-0"
mv "$fs/proc/200" "$t/proc200"; mv "$fs/tmp/.X11-unix/X6" "$t/X6"
refused_u "Wayland only" 3 "a Wayland session without an X display" XDG_RUNTIME_DIR="$rt"
mv "$t/proc200" "$fs/proc/200"; mv "$t/X6" "$fs/tmp/.X11-unix/X6"
refused_u "a forwarded display" 2 "DISPLAY=localhost:10.0 is a display with a host part" DISPLAY=localhost:10.0

# Where the program runs: a copy of the checkout with a stand-in program.
co2=$t/co2
mkdir -p "$co2/tools" "$co2/build/default/src"
cp "$src/tools/session.sh" "$co2/tools/"
printf '#!/bin/sh\necho "program started as $(id -u) PULSE_SERVER=${PULSE_SERVER:-} BUS=${DBUS_SESSION_BUS_ADDRESS:-}"\n' \
  >"$co2/build/default/src/vocarin"
chmod 0755 "$co2/build/default/src/vocarin"; chown -R $U:$U "$co2"
inside() { as_u env -i PATH=/usr/bin:/bin HOME="$t/home" "$@" bash "$co2/tools/session.sh" inside 2>&1; }
out=$(inside DISPLAY=:6 XAUTHORITY="$t/home/.Xauthority" VOCARIN_SAY_XAUTH="$t/home/.Xauthority") &&
  fail "started on a display that cannot be opened: $out"
grep -qF "cannot open the X display :6 with the authority file $t/home/.Xauthority" <<<"$out" ||
  fail "no message for a display that cannot be opened: $out"
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  # The test services' display; a stale audio socket and a bus that is no bus.
  sock "$t/stale"; chmod 0666 "$t/stale"
  out=$(inside DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" PULSE_SERVER="unix:$t/stale" \
          VOCARIN_SAY_PULSE_WANTED="$t/stale" DBUS_SESSION_BUS_ADDRESS="unix:path=$t/stale" \
          VOCARIN_SAY_BUS_WANTED="$t/stale") || fail "a run without audio server and bus: $out"
  grep -qF "no audio server answers at $t/stale: the program will list no microphone" <<<"$out" ||
    fail "no message for a stale audio socket: $out"
  grep -qF "no session bus answers at $t/stale: no tray icon" <<<"$out" || fail "no message for a stale bus: $out"
  grep -qx "program started as $U PULSE_SERVER= BUS=" <<<"$out" || fail "the program got the dead sockets: $out"
else
  echo "session test: no X display here; the audio server and bus refusals were not run" >&2
fi
# User namespaces off: bwrap fails as the kernel makes it fail.
mkdir -p "$t/nobwrap"
printf '#!/bin/sh\necho "bwrap: No permissions to create new namespace, likely because the kernel does not allow non-privileged user namespaces." >&2\nexit 1\n' >"$t/nobwrap/bwrap"
chmod 0755 "$t/nobwrap/bwrap"
out=$(as_u env -i PATH="$t/nobwrap:/usr/bin:/bin" bash -c 'source "$1/tools/session.sh"; _ses_userns_check' _ "$src" 2>&1) &&
  fail "user namespaces off: not refused"
for text in "does not let a user make one" "No permissions to create new namespace" "never falls back"; do
  grep -qF -- "$text" <<<"$out" || fail "user namespaces off: no '$text' in: $out"
done
as_u bash -c 'source "$1/tools/session.sh"; _ses_userns_check' _ "$src" ||
  fail "user namespaces are refused here, though the test expects them"

[ "$failures" = 0 ] || { echo "session: $failures failures" >&2; exit 1; }
echo "session: all checks passed"
