#!/usr/bin/env bash
# The desktop session the run command starts Vocarin in, and the start.
#
# Root, when it runs tools/run.sh on a user's behalf (sudo, pkexec, or a root
# shell on a display that belongs to someone else), starts the program in
# that user's session and as that user: with the user's X display and its
# authority file, audio server and session bus, and nothing else of theirs.
#
# Sourced (by tools/run.sh, tools/inroot.sh and the tests):
#   session_plan [direct]   prints the plan for this environment, one
#                           tab-separated line each:
#                             user  UID GID GROUPS NAME HOW
#                             runtime DST          a private runtime folder
#                             bind  SRC DST        a socket or file of the session
#                             env   NAME=VALUE     a variable for the program
#                             display DISPLAY AUTHORITY   (for messages)
#                             say   TEXT           a line of the summary
#                           Without "direct" the paths are those inside the
#                           build root; "direct" (no root in between) keeps
#                           the host's own and binds nothing. Fails with a
#                           message when the program cannot run here.
#   session_mount ROOT PLAN makes the plan's runtime folder and binds below
#                           ROOT; call it in a private mount namespace.
#   session_field PLAN KEY  the fields of the plan's first KEY line.
#   session_env PLAN NAME   the value of the plan's variable NAME.
# Run as root (inside the build root, or on a host that is one):
#   tools/session.sh start [--mount ROOT] [NAME=VALUE...] -- COMMAND [ARGS...]
#       starts COMMAND in the session of VOCARIN_SESSION_PLAN: for a user,
#       in a mount namespace of its own when a mount is needed (the plan's
#       mounts with --mount; a passwd and group entry for the uid when the
#       system has none), HOME in build/home of the checkout (the plan's
#       "home" line may name another), the data folder VOCARIN_DATA_DIR made
#       the user's (tools/data-dir.sh), then the display opened once as the
#       user, and COMMAND exec'd with the user's uid, gid and groups and only
#       the plan's variables, the named NAME=VALUE ones, and VOCARIN_*,
#       TRANSCRIBE_* and GGML_*. When the plan's user is the caller (root's own
#       session, or a user on a host with the packages) COMMAND simply runs
#       with the plan's variables.
#
# The tests point the session finding at a fake tree with SESSION_HOSTFS
# (holding run/user, tmp/.X11-unix, proc, etc/passwd and etc/group) and set
# the caller's uid with SESSION_SELF_UID.

_ses_fs() { printf '%s' "${SESSION_HOSTFS:-}"; }

_ses_owner() { stat -c %u -- "$1" 2>/dev/null; }

# The passwd line of a uid, from the system's user database.
_ses_passwd() {
  local fs
  fs=$(_ses_fs)
  if [ -n "$fs" ]; then
    awk -F: -v u="$1" '$3 == u { print; exit }' "$fs/etc/passwd" 2>/dev/null
  else
    getent passwd "$1" 2>/dev/null | head -n 1 || true
  fi
}

# The user's group ids, comma-separated, the primary one first.
_ses_groups() {
  local name=$1 gid=$2 fs list
  fs=$(_ses_fs)
  if [ -n "$fs" ]; then
    list=$(awk -F: -v n="$name" -v g="$gid" '
      BEGIN { out = g }
      { split($4, m, ","); for (i in m) if (m[i] == n && $3 != g) out = out "," $3 }
      END { print out }' "$fs/etc/group" 2>/dev/null)
  else
    list=$(id -G -- "$name" 2>/dev/null | tr ' ' ,) || true
    case ",$list," in *",$gid,"*) list="$gid,$(printf '%s' "$list" | tr , '\n' | grep -vx "$gid" | paste -sd, - || true)" ;;
                       *) list="$gid${list:+,$list}" ;; esac
  fi
  printf '%s\n' "${list%,}"
}

# The socket of a local X display (":0", ":1.0", "unix:2"); fails for a
# display reached over the network.
_ses_display_socket() {
  local num
  num=$(_ses_display_num "$1") || return 1
  printf '%s/tmp/.X11-unix/X%s\n' "$(_ses_fs)" "$num"
}

# The display number of ":0", ":1.0", "unix:2"; fails for others.
_ses_display_num() {
  local d=$1 host num
  case "$d" in *:*) ;; *) return 1 ;; esac
  host=${d%%:*} num=${d#*:} num=${num%%.*}
  case "$host" in ""|unix) ;; *) return 1 ;; esac
  case "$num" in ""|*[!0-9]*) return 1 ;; esac
  printf '%s\n' "$num"
}

# A private mount namespace: "/" is a mount point on a host, where mounts
# would otherwise reach it; inside a chroot it is not, and the namespace
# the build root runs in is private already.
_ses_propagation() { if mountpoint -q /; then echo private; else echo unchanged; fi; }

# The path a "unix:path=P[,...]" bus address or a "unix:P" audio server names.
_ses_bus_path() {
  local a=$1
  case "$a" in unix:path=*) a=${a#unix:path=}; printf '%s\n' "${a%%,*}" ;; *) return 1 ;; esac
}
_ses_pulse_path() {
  case "$1" in unix:*) printf '%s\n' "${1#unix:}" ;; /*) printf '%s\n' "$1" ;; *) return 1 ;; esac
}

# The session variables of a process of the user: the one on DISPLAY when
# one is named, else the first that has a display (X, then Wayland).
_ses_proc_env() {
  local uid=$1 want=$2 dir k v rest best="" wl=""
  for dir in "$(_ses_fs)"/proc/[0-9]*; do
    [ -r "$dir/environ" ] || continue
    v=""
    while read -r k v rest; do [ "$k" = Uid: ] && break; v=""; done <"$dir/status" 2>/dev/null
    [ "$v" = "$uid" ] || continue
    local vars
    vars=$(tr '\0' '\n' <"$dir/environ" 2>/dev/null |
           grep -E '^(DISPLAY|XAUTHORITY|DBUS_SESSION_BUS_ADDRESS|WAYLAND_DISPLAY)=') || continue
    if printf '%s\n' "$vars" | grep -q '^DISPLAY=.'; then
      if [ -z "$want" ] || [ "$(_ses_display_num "$(_ses_var "$vars" DISPLAY)")" = "$(_ses_display_num "$want")" ]; then
        printf '%s\n' "$vars"; return 0
      fi
      [ -n "$best" ] || best=$vars
    elif printf '%s\n' "$vars" | grep -q '^WAYLAND_DISPLAY=.'; then
      [ -n "$wl" ] || wl=$vars
    fi
  done
  [ -n "$want" ] && return 1
  if [ -n "$best" ]; then printf '%s\n' "$best"; elif [ -n "$wl" ]; then printf '%s\n' "$wl"; fi
}

_ses_var() { printf '%s\n' "$1" | sed -n "s/^$2=//p" | head -n 1; }

# Empties each named variable whose value holds a control character: the
# values come from the caller's environment and the user's processes, and
# one with a tab or a line break would add lines (mounts) to the plan.
_ses_scrub() {
  local v
  for v in "$@"; do
    case "${!v}" in *[[:cntrl:]]*) printf -v "$v" '%s' "" ;; esac
  done
}

# Whether a path exists and belongs to the uid.
_ses_theirs() { [ -n "$1" ] && [ "$(_ses_owner "$1")" = "$2" ]; }

session_plan() {
  local direct=${1:-} fs self uid how gid="" name home="" groups sock owner entry
  fs=$(_ses_fs)
  self=${SESSION_SELF_UID:-$(id -u)}
  local display=${DISPLAY:-} xauth=${XAUTHORITY:-} bus=${DBUS_SESSION_BUS_ADDRESS:-}
  local wayland=${WAYLAND_DISPLAY:-} runtime=${XDG_RUNTIME_DIR:-} pulse=${PULSE_SERVER:-}
  local cookie=${PULSE_COOKIE:-}
  _ses_scrub display xauth bus wayland runtime pulse cookie
  if [ "$self" != 0 ]; then
    uid=$self how=self
  elif [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
    uid=$SUDO_UID gid=${SUDO_GID:-} how=sudo
  elif [ -n "${PKEXEC_UID:-}" ] && [ "$PKEXEC_UID" != 0 ]; then
    uid=$PKEXEC_UID how=pkexec
  elif sock=$(_ses_display_socket "$display") && owner=$(_ses_owner "$sock") &&
       [ -n "$owner" ] && [ "$owner" != 0 ]; then
    uid=$owner how=display
  else
    uid=0 how=root
  fi
  case "$uid" in ""|*[!0-9]*) echo "tools/run.sh: the user id '$uid' is not a number" >&2; return 2 ;; esac
  case "$gid" in *[!0-9]*) gid="" ;; esac

  entry=$(_ses_passwd "$uid")
  if [ -n "$entry" ]; then
    name=$(printf '%s' "$entry" | cut -d: -f1)
    home=$(printf '%s' "$entry" | cut -d: -f6)
    [ -n "$gid" ] || gid=$(printf '%s' "$entry" | cut -d: -f4)
  else
    name=user$uid
  fi
  [ -n "$gid" ] || gid=$uid
  if [ -n "$entry" ]; then groups=$(_ses_groups "$name" "$gid"); else groups=$gid; fi
  [ -z "$home" ] || home=$fs$home

  # Acting for another user, the environment is root's (or what sudo kept):
  # a path in it counts only when it belongs to that user.
  if [ "$uid" != "$self" ]; then
    _ses_theirs "$runtime" "$uid" || runtime=""
    _ses_theirs "$xauth" "$uid" || xauth=""
    if sock=$(_ses_bus_path "$bus"); then _ses_theirs "$sock" "$uid" || bus=""; fi
    if sock=$(_ses_pulse_path "$pulse"); then _ses_theirs "$sock" "$uid" || pulse=""; fi
    _ses_theirs "$cookie" "$uid" || cookie=""
    # What is still missing comes from the user's own processes.
    if [ -z "$display" ] || [ -z "$xauth" ] || [ -z "$bus" ]; then
      local penv
      penv=$(_ses_proc_env "$uid" "$display") || true
      [ -n "$display" ] || display=$(_ses_var "$penv" DISPLAY)
      [ -n "$xauth" ] || { xauth=$(_ses_var "$penv" XAUTHORITY); [ -z "$xauth" ] || xauth=$fs$xauth; }
      [ -n "$wayland" ] || wayland=$(_ses_var "$penv" WAYLAND_DISPLAY)
      if [ -z "$bus" ]; then
        bus=$(_ses_var "$penv" DBUS_SESSION_BUS_ADDRESS)
        if sock=$(_ses_bus_path "$bus"); then bus="unix:path=$fs$sock"; fi
      fi
      _ses_scrub display xauth wayland bus
    fi
    if [ -z "$display" ]; then
      for sock in "$fs"/tmp/.X11-unix/X*; do
        [ -S "$sock" ] && [ "$(_ses_owner "$sock")" = "$uid" ] || continue
        display=:${sock##*/X}; break
      done
    fi
  fi
  [ -n "$runtime" ] || { [ -d "$fs/run/user/$uid" ] && runtime=$fs/run/user/$uid; }
  local where=${runtime:-$fs/run/user/$uid}
  [ -n "$xauth" ] || { [ -n "$home" ] && [ -f "$home/.Xauthority" ] && xauth=$home/.Xauthority; }
  [ -f "$xauth" ] || xauth=""
  if [ -z "$bus" ] && [ -S "$where/bus" ]; then bus="unix:path=$where/bus"; fi
  if [ -z "$pulse" ] && [ -S "$where/pulse/native" ]; then pulse="unix:$where/pulse/native"; fi
  if sock=$(_ses_pulse_path "$pulse") && [ ! -S "$sock" ]; then pulse=""; fi
  if sock=$(_ses_bus_path "$bus") && [ ! -S "$sock" ]; then bus=""; fi
  if [ -z "$cookie" ] && [ -n "$home" ]; then
    for sock in "$home/.config/pulse/cookie" "$home/.pulse-cookie"; do
      [ -f "$sock" ] && { cookie=$sock; break; }
    done
  fi
  [ -f "$cookie" ] || cookie=""
  [ -n "$pulse" ] || cookie=""

  if [ -z "$display" ]; then
    if [ -z "$wayland" ]; then
      for sock in "$where"/wayland-*; do [ -S "$sock" ] && { wayland=${sock##*/}; break; }; done
    fi
    if [ -n "$wayland" ]; then
      echo "tools/run.sh: the session of $name is a Wayland session without an X display" \
           "(WAYLAND_DISPLAY=$wayland): Vocarin needs X11 for its shortcuts, text insertion and" \
           "clipboard. Log in to an X11 session, or start it where Xwayland gives a DISPLAY." >&2
      return 3
    fi
  fi

  local t=$'\t' dst=/run/user/$uid
  printf 'user%s%s%s%s%s%s%s%s%s%s\n' "$t" "$uid" "$t" "$gid" "$t" "$groups" "$t" "$name" "$t" "$how"
  local e_display=$display e_xauth=$xauth e_runtime=$runtime e_bus=$bus e_pulse=$pulse e_cookie=$cookie
  if [ "$direct" != direct ]; then
    printf 'runtime\t%s\n' "$dst"
    e_runtime=$dst
    if sock=$(_ses_display_socket "$display") && [ -S "$sock" ]; then
      printf 'bind\t%s\t/tmp/.X11-unix/%s\n' "$sock" "${sock##*/}"
    fi
    if [ -n "$xauth" ]; then printf 'bind\t%s\t%s/Xauthority\n' "$xauth" "$dst"; e_xauth=$dst/Xauthority; fi
    if sock=$(_ses_pulse_path "$pulse"); then
      printf 'bind\t%s\t%s/pulse/native\n' "$sock" "$dst"; e_pulse=unix:$dst/pulse/native
    fi
    if [ -n "$cookie" ]; then printf 'bind\t%s\t%s/pulse/cookie\n' "$cookie" "$dst"; e_cookie=$dst/pulse/cookie; fi
    if sock=$(_ses_bus_path "$bus"); then
      printf 'bind\t%s\t%s/bus\n' "$sock" "$dst"; e_bus=unix:path=$dst/bus
    fi
  fi
  local n
  for n in DISPLAY:$e_display XAUTHORITY:$e_xauth XDG_RUNTIME_DIR:$e_runtime \
           DBUS_SESSION_BUS_ADDRESS:$e_bus PULSE_SERVER:$e_pulse PULSE_COOKIE:$e_cookie; do
    [ -n "${n#*:}" ] && printf 'env\t%s=%s\n' "${n%%:*}" "${n#*:}"
  done
  [ -n "$display" ] && printf 'display\t%s\t%s\n' "$display" "${xauth:-none}"

  local whom
  case "$how" in
    sudo) whom="through sudo" ;;
    pkexec) whom="through pkexec" ;;
    display) whom="the owner of the display $display" ;;
    self) whom="you" ;;
    root) whom="no other user's session found: the program runs as root" ;;
  esac
  printf 'say\tuser: %s (uid %s, gid %s; %s)\n' "$name" "$uid" "$gid" "$whom"
  if [ -n "$display" ]; then
    printf 'say\tdisplay: %s (authority file: %s)\n' "$display" "${xauth:-none}"
    if [ -n "$pulse" ]; then
      printf 'say\taudio server: %s%s\n' "${pulse#unix:}" "${cookie:+ (cookie $cookie)}"
    else
      printf 'say\tno audio server found in %s: the program will list no microphone\n' "$where"
    fi
    if [ -n "$bus" ]; then
      printf 'say\tsession bus: %s\n' "$bus"
    else
      printf 'say\tno session bus found in %s: no tray icon\n' "$where"
    fi
  else
    printf 'say\tdisplay: none found: a virtual display is started, with an audio server and session bus of its own\n'
  fi
  return 0
}

session_field() {
  printf '%s\n' "$1" | awk -v k="$2" 'index($0, k "\t") == 1 { print substr($0, length(k) + 2); exit }'
}

session_env() {
  printf '%s\n' "$1" | awk -v k="env\t$2=" 'index($0, k) == 1 { print substr($0, length(k) + 1); exit }'
}

session_mount() {
  local root=$1 plan=$2 key a b uid gid dst runtime_done=0
  uid=$(session_field "$plan" user | cut -f1)
  gid=$(session_field "$plan" user | cut -f2)
  while IFS=$'\t' read -r key a b; do
    case "$key" in
      runtime)
        # A folder of its own for the user inside, so the program's runtime
        # files never reach the host's.
        if [ "$runtime_done" = 0 ]; then
          mkdir -p "$root/run/user"
          mount -t tmpfs -o mode=0755,size=16m tmpfs "$root/run/user"
          runtime_done=1
        fi
        mkdir -p "$root$a"
        chown "$uid:$gid" "$root$a"; chmod 0700 "$root$a" ;;
      bind)
        # Only into the user's runtime folder and the X socket folder.
        case "$b" in
          */../*|*/..) echo "tools/session.sh: refused mount target $b" >&2; return 1 ;;
          "/run/user/$uid/"?*|/tmp/.X11-unix/X[0-9]*) ;;
          *) echo "tools/session.sh: refused mount target $b" >&2; return 1 ;;
        esac
        dst=$root$b
        [ "$a" -ef "$dst" ] && continue
        mkdir -p "$(dirname "$dst")"
        case "$b" in /tmp/.X11-unix/*) chmod 1777 "$(dirname "$dst")" ;; esac
        [ -e "$dst" ] || : >"$dst"
        mount --bind "$a" "$dst"
        # The authority file and the cookie are read, never written.
        if [ -f "$a" ]; then mount -o remount,bind,ro "$dst"; fi ;;
    esac
  done <<<"$plan"
}

# Runs as root; see the head of this file.
_ses_start() {
  local here src mount_root="" extra=() plan=${VOCARIN_SESSION_PLAN:-}
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  src=$(cd "$here/.." && pwd)
  while [ $# -gt 0 ]; do
    case "$1" in
      --mount) mount_root=$2; shift 2 ;;
      --) shift; break ;;
      *=*) extra+=("$1"); shift ;;
      *) echo "tools/session.sh: unknown argument $1" >&2; return 2 ;;
    esac
  done
  [ $# -gt 0 ] || { echo "usage: tools/session.sh start [--mount ROOT] [NAME=VALUE...] -- COMMAND..." >&2; return 2; }
  if [ -z "$plan" ]; then exec "$@"; fi
  local user uid gid groups name display_line display xauth_host
  user=$(session_field "$plan" user)
  IFS=$'\t' read -r uid gid groups name _ <<<"$user"
  display_line=$(session_field "$plan" display)
  IFS=$'\t' read -r display xauth_host <<<"$display_line"

  local fail_display="cannot open the X display $display with the authority file $xauth_host"
  # Root's own session, or a user starting it directly on a host that has
  # the packages: nothing to change but the variables.
  if [ "$uid" = "$(id -u)" ]; then
    local line
    while IFS= read -r line; do [ -n "$line" ] && export "$line"; done \
      < <(printf '%s\n' "$plan" | awk -F'\t' '$1 == "env" { print $2 }')
    for line in "${extra[@]}"; do export "$line"; done
    if [ -n "$display" ] && ! xdpyinfo >/dev/null 2>&1; then
      echo "tools/run.sh: $fail_display" >&2; return 1
    fi
    [ -z "${VOCARIN_DATA_DIR:-}" ] || mkdir -p "$VOCARIN_DATA_DIR/models/custom"
    exec "$@"
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "tools/run.sh: starting the program as $name (uid $uid) needs root" >&2; return 1
  fi

  # A passwd and group entry for the uid, in a mount namespace of its own so
  # they go with it; the plan's own mounts as well.
  if [ "${_VOCARIN_SESSION_NS:-}" != 1 ] &&
     { [ -n "$mount_root" ] || ! getent passwd "$uid" >/dev/null || ! getent group "$gid" >/dev/null; }; then
    exec unshare --mount --propagation "$(_ses_propagation)" -- \
      env _VOCARIN_SESSION_NS=1 bash "$here/session.sh" start ${mount_root:+--mount "$mount_root"} \
      "${extra[@]}" -- "$@"
  fi
  unset _VOCARIN_SESSION_NS
  [ -z "$mount_root" ] || session_mount "$mount_root" "$plan"

  local home
  home=$(session_field "$plan" home)
  [ -n "$home" ] || home=$src/build/home
  if ! getent passwd "$uid" >/dev/null || ! getent group "$gid" >/dev/null; then
    local ids login=$name
    ids=$(mktemp -d /tmp/vocarin-ids.XXXXXX)
    cp /etc/passwd "$ids/passwd"; cp /etc/group "$ids/group"
    # A name the system already gives someone else is not taken over.
    if awk -F: -v n="$login" '$1 == n { f = 1 } END { exit !f }' /etc/passwd /etc/group; then login=user$uid; fi
    getent passwd "$uid" >/dev/null || printf '%s:x:%s:%s:Vocarin user:%s:/bin/bash\n' "$login" "$uid" "$gid" "$home" >>"$ids/passwd"
    getent group "$gid" >/dev/null || printf '%s:x:%s:\n' "$login" "$gid" >>"$ids/group"
    chmod 0644 "$ids/passwd" "$ids/group"
    mount --bind "$ids/passwd" /etc/passwd
    mount --bind "$ids/group" /etc/group
    rm -rf "$ids"
  fi

  local drop=(setpriv --reuid="$uid" --regid="$gid")
  if [ -n "$groups" ]; then drop+=(--groups="$groups"); else drop+=(--clear-groups); fi
  mkdir -p "$home"
  [ "$(stat -c %u "$home")" = "$uid" ] || chown -hR "$uid:$gid" "$home"
  chmod 0700 "$home"
  if [ -n "${VOCARIN_DATA_DIR:-}" ]; then
    source "$here/data-dir.sh"
    data_dir_own "$VOCARIN_DATA_DIR" "$uid" "$gid" "$name" "${drop[@]}" || return 1
  fi

  local env=(HOME="$home" USER="$name" LOGNAME="$name" PATH="${PATH:-/usr/bin:/bin}"
             LANG="${LANG:-C.UTF-8}" LC_ALL="${LC_ALL:-C.UTF-8}")
  [ -n "${TERM:-}" ] && env+=(TERM="$TERM")
  local line
  while IFS= read -r line; do [ -n "$line" ] && env+=("$line"); done \
    < <(printf '%s\n' "$plan" | awk -F'\t' '$1 == "env" { print $2 }')
  while IFS= read -r line; do
    case "$line" in
      VOCARIN_SESSION_PLAN) ;;
      VOCARIN_*|TRANSCRIBE_*|GGML_*) env+=("$line=${!line}") ;;
    esac
  done < <(compgen -e)
  env+=("${extra[@]}")
  if [ -n "$display" ] && ! "${drop[@]}" env -i "${env[@]}" xdpyinfo >/dev/null 2>&1; then
    echo "tools/run.sh: $fail_display (as $name, uid $uid)" >&2
    return 1
  fi
  exec "${drop[@]}" env -i "${env[@]}" "$@"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    start) shift; _ses_start "$@" ;;
    plan) shift; session_plan "$@" ;;
    *) echo "usage: tools/session.sh start|plan ..." >&2; exit 2 ;;
  esac
fi
