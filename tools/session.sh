#!/usr/bin/env bash
# The user's part of the run command: finds the user's X11 session, checks
# it, and starts the program in it. It runs as the user, never as root:
# tools/run.sh, run by root, drops to the user before it calls this.
#
#   tools/session.sh launch [ARGS...]
#       as the user, outside the build root: finds the session (the user's
#       own environment, else that of a process of the user's that has a
#       display, else the runtime folder /run/user/<uid>, ~/.Xauthority,
#       pulse/native with its cookie, bus), checks every value, and enters
#       the build root through bubblewrap (bwrap) in a user namespace of the
#       user's: the root read-only at /, the checkout at /vocarin/src, a
#       private /tmp holding only the display's socket, and a private
#       /run/user/<uid> holding only the audio socket, its cookie, the bus
#       socket and the authority file. The kernel follows links there with
#       the user's own rights, so nothing becomes reachable that the user
#       could not open directly. On a Debian 13 host with the packages the
#       program starts directly, without a root.
#   tools/session.sh inside [ARGS...]
#       where the program runs (inside the namespace, or on such a host):
#       checks that the display opens and the audio server and bus answer,
#       prints the summary and starts the program; without a display, a
#       virtual one with an audio server and bus of its own.
#
# Values only ever travel as separate arguments (bwrap's, env's), never as
# text that a shell reads again. The tests point the finding at a fake tree
# with SESSION_HOSTFS (holding tmp/.X11-unix, run/user and proc).
set -euo pipefail

_ses_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
_ses_src=$(cd "$_ses_here/.." && pwd)
_ses_fs=${SESSION_HOSTFS:-}

_ses_fail() { echo "tools/run.sh: $1" >&2; exit "${2:-1}"; }

# A local display: ":N" or ":N.S", N at most 4 digits.
_ses_local_display() { [[ $1 =~ ^:([0-9]{1,4})(\.[0-9]{1,4})?$ ]]; }
# An absolute path with no control character in it.
_ses_path() { [[ $1 == /* && $1 != *[[:cntrl:]]* ]]; }

# Reads NAME=VALUE records, NUL-separated, and keeps the session's ones in
# the P_* variables (a process's environment).
_ses_read_env() {
  local kv
  P_DISPLAY="" P_XAUTHORITY="" P_BUS="" P_WAYLAND=""
  while IFS= read -r -d '' kv; do
    case "$kv" in
      DISPLAY=*) P_DISPLAY=${kv#*=} ;;
      XAUTHORITY=*) P_XAUTHORITY=${kv#*=} ;;
      DBUS_SESSION_BUS_ADDRESS=*) P_BUS=${kv#*=} ;;
      WAYLAND_DISPLAY=*) P_WAYLAND=${kv#*=} ;;
    esac
  done
}

# The session of a process of the user's: one on a local display (the one
# wanted, when named), else a Wayland one. Only the user's own processes
# can be read.
_ses_from_processes() {
  local want=$1 f uid=$2 owner wl_bus="" wl=""
  for f in "$_ses_fs"/proc/[0-9]*/environ; do
    owner=$(stat -c %u -- "${f%/environ}" 2>/dev/null) || continue
    [ "$owner" = "$uid" ] && [ -r "$f" ] || continue
    _ses_read_env <"$f" 2>/dev/null || continue
    if _ses_local_display "$P_DISPLAY"; then
      [ -z "$want" ] || [ "${P_DISPLAY%%.*}" = "${want%%.*}" ] || continue
      return 0
    fi
    if [ -z "$wl" ] && [ -n "$P_WAYLAND" ]; then wl=$P_WAYLAND wl_bus=$P_BUS; fi
  done
  P_DISPLAY="" P_XAUTHORITY="" P_BUS=$wl_bus P_WAYLAND=$wl
  return 1
}

# Finds and checks the session of the calling user; sets S_* and the
# summary's notes. Fails (3) for a Wayland session without X and (2) for a
# display with a host part.
session_find() {
  local uid entry home n s
  uid=$(id -u)
  entry=$(getent passwd "$uid" || true)
  home=$(printf '%s' "$entry" | cut -d: -f6)
  _ses_path "$home" || home=${HOME:-}
  _ses_path "$home" || home=""
  S_UID=$uid S_GID=$(id -g) S_NAME=$(id -un 2>/dev/null || echo "user$uid")
  S_DISPLAY=${DISPLAY:-} S_XAUTH=${XAUTHORITY:-} S_BUS=${DBUS_SESSION_BUS_ADDRESS:-}
  S_WAYLAND=${WAYLAND_DISPLAY:-} S_RUNTIME=${XDG_RUNTIME_DIR:-} S_PULSE=${PULSE_SERVER:-}
  S_COOKIE=${PULSE_COOKIE:-} S_XSOCK="" S_NOTES=()

  if [ -n "$S_DISPLAY" ] && ! _ses_local_display "$S_DISPLAY"; then
    case "$S_DISPLAY" in
      *[[:cntrl:]]*) S_DISPLAY="" ;;  # not a display at all
      *) _ses_fail "DISPLAY=$S_DISPLAY is a display with a host part (a forwarded or network display): Vocarin needs the local display of your X11 session" 2 ;;
    esac
  fi
  if [ -z "$S_DISPLAY" ]; then
    if _ses_from_processes "" "$uid"; then
      S_DISPLAY=$P_DISPLAY
      [ -n "$S_XAUTH" ] || S_XAUTH=$P_XAUTHORITY
      [ -n "$S_BUS" ] || S_BUS=$P_BUS
    else
      [ -n "$S_WAYLAND" ] || S_WAYLAND=$P_WAYLAND
    fi
  elif [ -z "$S_XAUTH" ] || [ -z "$S_BUS" ]; then
    if _ses_from_processes "$S_DISPLAY" "$uid"; then
      [ -n "$S_XAUTH" ] || S_XAUTH=$P_XAUTHORITY
      [ -n "$S_BUS" ] || S_BUS=$P_BUS
    fi
  fi
  if [ -z "$S_DISPLAY" ]; then
    # An X socket of the user's with a plain name; any other name is no display.
    for s in "$_ses_fs"/tmp/.X11-unix/X*; do
      n=${s##*/X}
      [[ $n =~ ^[0-9]{1,4}$ ]] && [ -S "$s" ] && [ ! -L "$s" ] && [ "$(stat -c %u -- "$s")" = "$uid" ] || continue
      S_DISPLAY=:$n; break
    done
  fi

  _ses_path "$S_RUNTIME" && [ -d "$S_RUNTIME" ] || S_RUNTIME=$_ses_fs/run/user/$uid
  [ -d "$S_RUNTIME" ] || S_RUNTIME=""
  if [ -n "$S_XAUTH" ] && ! _ses_path "$S_XAUTH"; then S_XAUTH=""; fi
  if [ -z "$S_XAUTH" ] && [ -n "$home" ] && [ -f "$home/.Xauthority" ]; then S_XAUTH=$home/.Xauthority; fi
  if [ -n "$S_XAUTH" ] && ! [ -r "$S_XAUTH" ] || [ -n "$S_XAUTH" ] && [ ! -f "$S_XAUTH" ]; then
    S_NOTES+=("the authority file $S_XAUTH cannot be read: none is used"); S_XAUTH=""
  fi

  # The bus: only a socket path (unix:path=P); the runtime folder's bus else.
  case "$S_BUS" in
    unix:path=*) s=${S_BUS#unix:path=}; s=${s%%,*} ;;
    "") s="" ;;
    *) S_NOTES+=("the session bus address is not a socket path: the runtime folder's bus is tried"); s="" ;;
  esac
  _ses_path "$s" || s=""
  [ -n "$s" ] || { [ -z "$S_RUNTIME" ] || s=$S_RUNTIME/bus; }
  S_BUS=""; if [ -n "$s" ] && [ -S "$s" ]; then S_BUS=$s; fi
  S_BUS_WANTED=$s

  case "$S_PULSE" in unix:/*) s=${S_PULSE#unix:} ;; /*) s=$S_PULSE ;; *) s="" ;; esac
  _ses_path "$s" || s=""
  [ -n "$s" ] || { [ -z "$S_RUNTIME" ] || s=$S_RUNTIME/pulse/native; }
  S_PULSE=""; if [ -n "$s" ] && [ -S "$s" ]; then S_PULSE=$s; fi
  S_PULSE_WANTED=$s
  _ses_path "$S_COOKIE" || S_COOKIE=""
  if [ -z "$S_COOKIE" ] && [ -n "$home" ]; then
    for s in "$home/.config/pulse/cookie" "$home/.pulse-cookie"; do [ -f "$s" ] && { S_COOKIE=$s; break; }; done
  fi
  [ -n "$S_COOKIE" ] && [ -f "$S_COOKIE" ] && [ -r "$S_COOKIE" ] || S_COOKIE=""

  if [ -n "$S_DISPLAY" ]; then
    n=${S_DISPLAY#:}; n=${n%%.*}
    s=$_ses_fs/tmp/.X11-unix/X$n
    if [ -S "$s" ]; then S_XSOCK=$s; fi
  elif [ -n "$S_WAYLAND" ] || compgen -G "${S_RUNTIME:-/nonexistent}/wayland-[0-9]*" >/dev/null; then
    _ses_fail "your session is a Wayland session without an X display: Vocarin needs X11 for its shortcuts, text insertion and clipboard. Log in to an X11 session, or start it where Xwayland gives a DISPLAY." 3
  fi
}

# The bubblewrap arguments that enter ROOT with the session found; sets
# S_BWRAP. The sandbox's own paths are fixed; the session's paths are only
# ever sources of binds.
session_bwrap() {
  local root=$1 rt=/run/user/$S_UID
  S_BWRAP=(--ro-bind "$root" / --proc /proc --dev /dev --ro-bind /sys /sys --tmpfs /tmp
           --bind "$_ses_src" /vocarin/src --chdir /vocarin/src
           --tmpfs /run --perms 0700 --dir "$rt"
           --unshare-user --unshare-pid --unshare-uts --die-with-parent --clearenv)
  [ -d /dev/dri ] && S_BWRAP+=(--dev-bind /dev/dri /dev/dri)
  # A terminal's Ctrl+C reaches the program only in the terminal's session
  # (the program is not PID 1 there: bwrap's own init is).
  [ -t 0 ] || S_BWRAP+=(--new-session)
  if [ -n "$S_DISPLAY" ]; then
    S_BWRAP+=(--dir /tmp/.X11-unix --setenv DISPLAY "$S_DISPLAY")
    [ -z "$S_XSOCK" ] || S_BWRAP+=(--bind "$S_XSOCK" "/tmp/.X11-unix/${S_XSOCK##*/}")
  fi
  [ -z "$S_XAUTH" ] || S_BWRAP+=(--ro-bind "$S_XAUTH" "$rt/Xauthority" --setenv XAUTHORITY "$rt/Xauthority")
  if [ -n "$S_PULSE" ]; then
    S_BWRAP+=(--dir "$rt/pulse" --bind "$S_PULSE" "$rt/pulse/native" --setenv PULSE_SERVER "unix:$rt/pulse/native")
    [ -z "$S_COOKIE" ] || S_BWRAP+=(--ro-bind "$S_COOKIE" "$rt/pulse/cookie" --setenv PULSE_COOKIE "$rt/pulse/cookie")
  fi
  [ -z "$S_BUS" ] || S_BWRAP+=(--bind "$S_BUS" "$rt/bus" --setenv DBUS_SESSION_BUS_ADDRESS "unix:path=$rt/bus")
  local home=/vocarin/src/${VOCARIN_RUN_HOME:-build/home}
  S_BWRAP+=(--setenv XDG_RUNTIME_DIR "$rt" --setenv HOME "$home" --setenv USER "$S_NAME" --setenv LOGNAME "$S_NAME"
            --setenv PATH /usr/local/bin:/usr/bin:/bin --setenv LANG C.UTF-8 --setenv LC_ALL C.UTF-8
            --setenv VOCARIN_IN_ROOT 1)
  [ -z "${TERM:-}" ] || S_BWRAP+=(--setenv TERM "$TERM")
  local v
  while IFS= read -r v; do
    case "$v" in VOCARIN_IN_ROOT|VOCARIN_DATA_DIR|VOCARIN_RUN_ROOT) ;; VOCARIN_*|TRANSCRIBE_*|GGML_*|WEBKIT_*|LIBGL_*) S_BWRAP+=(--setenv "$v" "${!v}") ;; esac
  done < <(compgen -e)
  # The user database inside: root and the user, nobody else.
  S_PASSWD=$(printf 'root:x:0:0:root:/root:/bin/bash\n%s:x:%s:%s:Vocarin user:%s:/bin/bash\n' \
    "$S_NAME" "$S_UID" "$S_GID" "$home")
  S_GROUP=$(printf 'root:x:0:\n%s:x:%s:\n' "$S_NAME" "$S_GID")
}

# Where user namespaces are off, bwrap cannot start: say which setting.
_ses_userns_check() {
  local err
  if err=$(bwrap --ro-bind / / --unshare-user --die-with-parent true 2>&1); then return 0; fi
  local why="" f
  f=/proc/sys/kernel/unprivileged_userns_clone
  [ "$(cat "$f" 2>/dev/null)" = 0 ] && why+=" kernel.unprivileged_userns_clone is 0 (sysctl -w kernel.unprivileged_userns_clone=1);"
  f=/proc/sys/user/max_user_namespaces
  [ "$(cat "$f" 2>/dev/null)" = 0 ] && why+=" user.max_user_namespaces is 0 (sysctl -w user.max_user_namespaces=15000);"
  f=/proc/sys/kernel/apparmor_restrict_unprivileged_userns
  [ "$(cat "$f" 2>/dev/null)" = 1 ] && why+=" AppArmor restricts them (kernel.apparmor_restrict_unprivileged_userns is 1: allow bwrap in an AppArmor profile, or set it to 0);"
  [ -n "$why" ] || why=" the kernel or a security module refused it (check kernel.unprivileged_userns_clone, user.max_user_namespaces and the security module's rules);"
  _ses_fail "the program starts in a user namespace of yours (bubblewrap), and this system does not let a user make one:${why%;}. bwrap said: ${err:-nothing}${err:+ }Change that setting (as root) and run it again; the run command never falls back to starting it as root." 4
}

_ses_launch() {
  [ "$(id -u)" != 0 ] || _ses_fail "tools/session.sh launch runs as the user, not as root: use tools/run.sh"
  local data
  data=${VOCARIN_RUN_DATA:-}
  if [ -z "$data" ]; then
    source "$_ses_here/data-dir.sh"
    data=$(run_data_dir "$_ses_src") || exit 2
  fi
  export VOCARIN_RUN_DATA=$data
  local rel
  for rel in "${VOCARIN_RUN_HOME:-build/home}" "${VOCARIN_RUN_PROGRAM:-build/default/src/vocarin}"; do
    case "/$rel/" in *[[:cntrl:]]*|*/../*|//*) _ses_fail "$rel is not a plain name inside the checkout" ;; esac
  done
  local home_rel=${VOCARIN_RUN_HOME:-build/home}
  # VOCARIN_RUN_ROOT names a root to enter instead (the tests: the build
  # root itself, entered again as the user).
  local ready=0 root=${VOCARIN_RUN_ROOT:-}
  [ -n "$root" ] || ! "$_ses_here/host-ready.sh" || ready=1
  if [ "$ready" = 1 ]; then
    # A host that is the build environment: the user builds, unless root
    # just did.
    if [ -z "${VOCARIN_RUN_AS:-}" ]; then
      (cd "$_ses_src" && VOCARIN_IN_ROOT=1 "$_ses_here/run.sh" --build) ||
        _ses_fail "the build failed (if build/ is not yours, run 'sudo tools/run.sh' once)"
    fi
  else
    [ -n "$root" ] || root=$("$_ses_here/root.sh" --existing) ||
      _ses_fail "there is no build root yet: run 'sudo tools/run.sh' once from a terminal of your X11 session"
    command -v bwrap >/dev/null ||
      _ses_fail "bubblewrap (bwrap) is not installed: run 'sudo tools/run.sh' once, which installs it"
    _ses_userns_check
    [ -x "$_ses_src/${VOCARIN_RUN_PROGRAM:-build/default/src/vocarin}" ] ||
      _ses_fail "the program is not built yet: run 'sudo tools/run.sh' once (it builds it in the build root)"
  fi
  session_find
  # Root made these the user's on the first run; the user makes them when
  # the checkout is the user's own.
  mkdir -p -- "$_ses_src/$home_rel" 2>/dev/null || true
  [ -w "$_ses_src/$home_rel" ] ||
    _ses_fail "$home_rel is not yours: run 'sudo tools/run.sh' once, which makes it yours"
  if [ -e "$_ses_src/$data" ] && [ ! -w "$_ses_src/$data" ]; then
    _ses_fail "the data folder $data is not yours: run 'sudo tools/run.sh' once, which hands it to you"
  fi
  local extra=(VOCARIN_SAY_DISPLAY="$S_DISPLAY" VOCARIN_SAY_XAUTH="${S_XAUTH:-none}"
               VOCARIN_SAY_PULSE="${S_PULSE:-}" VOCARIN_SAY_PULSE_WANTED="${S_PULSE_WANTED:-}"
               VOCARIN_SAY_COOKIE="${S_COOKIE:-}" VOCARIN_SAY_BUS="${S_BUS:-}"
               VOCARIN_SAY_BUS_WANTED="${S_BUS_WANTED:-}" VOCARIN_SAY_AS="${VOCARIN_RUN_AS:-you}")
  local note
  for note in "${S_NOTES[@]}"; do echo "  note: $note" >&2; done
  if [ "$ready" = 1 ]; then
    local env=(HOME="$_ses_src/$home_rel" USER="$S_NAME" LOGNAME="$S_NAME" PATH="${PATH:-/usr/bin:/bin}"
               LANG=C.UTF-8 LC_ALL=C.UTF-8 VOCARIN_IN_ROOT=1)
    [ -z "$S_DISPLAY" ] || env+=(DISPLAY="$S_DISPLAY")
    [ -z "$S_XAUTH" ] || env+=(XAUTHORITY="$S_XAUTH")
    [ -z "$S_PULSE" ] || env+=(PULSE_SERVER="unix:$S_PULSE")
    [ -z "$S_COOKIE" ] || env+=(PULSE_COOKIE="$S_COOKIE")
    [ -z "$S_BUS" ] || env+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$S_BUS")
    [ -z "$S_RUNTIME" ] || env+=(XDG_RUNTIME_DIR="$S_RUNTIME")
    [ -z "${TERM:-}" ] || env+=(TERM="$TERM")
    local v
    while IFS= read -r v; do
      case "$v" in VOCARIN_IN_ROOT|VOCARIN_DATA_DIR) ;; VOCARIN_*|TRANSCRIBE_*|GGML_*|WEBKIT_*|LIBGL_*) env+=("$v=${!v}") ;; esac
    done < <(compgen -e)
    cd "$_ses_src"
    exec env -i "${env[@]}" "${extra[@]}" /bin/bash "$_ses_here/session.sh" inside "$@"
  fi
  session_bwrap "$root"
  local e
  for e in "${extra[@]}"; do S_BWRAP+=(--setenv "${e%%=*}" "${e#*=}"); done
  # A child, not exec'd (see below); its input stays this one's (a job
  # started with & would get /dev/null otherwise).
  exec 5<&0
  bwrap "${S_BWRAP[@]}" --ro-bind-data 3 /etc/passwd --ro-bind-data 4 /etc/group \
    -- /bin/bash /vocarin/src/tools/session.sh inside "$@" 3<<<"$S_PASSWD" 4<<<"$S_GROUP" <&5 5<&- &
  _ses_bwrap=$!
  # bwrap passes no signal on, and the program is not its child but that of
  # the namespace's init: a TERM or HUP for this start goes to the program
  # itself, which then ends as it should. A terminal's Ctrl+C reaches the
  # program directly (it stays in the terminal's process group).
  _ses_forward() {
    local init kid
    for init in $(pgrep -P "$_ses_bwrap" 2>/dev/null); do
      for kid in $(pgrep -P "$init" 2>/dev/null); do kill -s "$1" "$kid" 2>/dev/null || true; done
    done
  }
  trap '_ses_forward TERM' TERM
  trap '_ses_forward HUP' HUP
  if [ -t 0 ]; then trap ':' INT; else trap '_ses_forward INT' INT; fi
  local rc=0
  while :; do
    wait "$_ses_bwrap" && rc=0 || rc=$?
    kill -0 "$_ses_bwrap" 2>/dev/null || break
  done
  exit "$rc"
}

_ses_inside() {
  cd "$_ses_src"
  export VOCARIN_DATA_DIR=$PWD/${VOCARIN_RUN_DATA:-build/data}
  mkdir -p -- "$VOCARIN_DATA_DIR/models/custom" ||
    _ses_fail "the data folder ${VOCARIN_DATA_DIR#"$PWD"/} cannot be written as $(id -un 2>/dev/null || id -u)"
  local rel=${VOCARIN_DATA_DIR#"$PWD"/} who
  case "${VOCARIN_SAY_AS:-}" in
    sudo|pkexec) who="through ${VOCARIN_SAY_AS}" ;;
    display) who="the owner of the display" ;;
    you|"") who="you" ;;
    *) who=${VOCARIN_SAY_AS} ;;
  esac
  [ "$(id -u)" != 0 ] || who="root's own session: the program runs as root"
  # The summary goes to the terminal (stderr): stdout is the program's.
  {
  echo "Starting Vocarin:"
  echo "  user: $(id -un 2>/dev/null || echo "uid $(id -u)") (uid $(id -u), gid $(id -g); $who)"
  if [ -n "${DISPLAY:-}" ]; then
    echo "  display: $DISPLAY (authority file: ${VOCARIN_SAY_XAUTH:-${XAUTHORITY:-none}})"
    if ! timeout 20 xdpyinfo >/dev/null 2>&1; then
      _ses_fail "cannot open the X display $DISPLAY with the authority file ${VOCARIN_SAY_XAUTH:-${XAUTHORITY:-none}}"
    fi
    # The probe must not start an audio server of its own (autospawn).
    local conf
    conf=$(mktemp /tmp/vocarin-probe.XXXXXX)
    printf 'autospawn = no\n' >"$conf"
    if [ -n "${PULSE_SERVER:-}" ] && PULSE_CLIENTCONFIG=$conf timeout 10 pactl info >/dev/null 2>&1; then
      echo "  audio server: ${VOCARIN_SAY_PULSE:-${PULSE_SERVER#unix:}}${VOCARIN_SAY_COOKIE:+ (cookie $VOCARIN_SAY_COOKIE)}"
    else
      echo "  no audio server answers at ${VOCARIN_SAY_PULSE_WANTED:-${PULSE_SERVER:-the runtime folder}}: the program will list no microphone"
      unset PULSE_SERVER PULSE_COOKIE
    fi
    rm -f "$conf"
    if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] &&
       timeout 10 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.GetId >/dev/null 2>&1; then
      echo "  session bus: ${VOCARIN_SAY_BUS:-$DBUS_SESSION_BUS_ADDRESS}"
    else
      echo "  no session bus answers at ${VOCARIN_SAY_BUS_WANTED:-${DBUS_SESSION_BUS_ADDRESS:-the runtime folder}}: no tray icon"
      unset DBUS_SESSION_BUS_ADDRESS
    fi
  else
    echo "  display: none found: a virtual display is started, with an audio server and session bus of its own"
  fi
  echo "  data folder: $rel (settings, history, downloaded models)"
  echo "Model files of your own go into: $rel/models/custom (one .gguf file each)"
  echo "A scripted model to try (it gives a fixed text whatever is said):"
  echo "  tools/inroot.sh build/default/tests/kit/whisper_scripted/vocarin-scripted-model $rel/models/custom/scripted.gguf"
  } >&2
  local v program=${VOCARIN_RUN_PROGRAM:-build/default/src/vocarin}
  for v in $(compgen -e); do case "$v" in VOCARIN_SAY_*|VOCARIN_RUN_*) unset "$v" ;; esac; done
  if [ -z "${DISPLAY:-}" ]; then
    source tests/kit/services.sh
    local svc_dir
    svc_dir=$(mktemp -d /tmp/vocarin-run.XXXXXX)
    trap 'services_stop; rm -rf "$svc_dir"' EXIT
    # A user's screenshot lands in their home (build/screenshot.png points
    # at it); root's own run, whose home is the build root's, writes it there.
    local shots=$HOME/screenshot.png state=$HOME
    if [ "$(id -u)" = 0 ]; then shots=$PWD/build/screenshot.png state=$PWD/build/default; fi
    mkdir -p "$HOME"
    services_start "$svc_dir" "$state"
    echo "No X display: started the virtual display $DISPLAY." >&2
    echo "A screenshot of it is written to build/screenshot.png every 2 seconds while Vocarin runs." >&2
    ( while sleep 2; do build/default/tests/kit/vocarin-screenshot "$shots.tmp" && mv "$shots.tmp" "$shots"; done ) &
    # A child, not exec'd: the services end with this shell.
    "./$program" "$@"
    exit $?
  fi
  exec "./$program" "$@"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    launch) shift; _ses_launch "$@" ;;
    inside) shift; _ses_inside "$@" ;;
    *) echo "usage: tools/session.sh launch|inside [ARGS...]" >&2; exit 2 ;;
  esac
fi
