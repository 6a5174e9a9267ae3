#!/usr/bin/env bash
# Builds Vocarin and starts it in your X11 session:  tools/run.sh [ARGS FOR vocarin...]
#
# The first time (and after a change), from a terminal of your session:
#   sudo tools/run.sh     root builds the build root and the program, makes
#                         build/home and the data folder yours, then drops
#                         to you before anything of your session is looked at
# Afterwards, as yourself:
#   tools/run.sh          starts the built program; it needs no root
# On a Debian 13 host with the build packages (tools/host-ready.sh) it builds
# and starts as yourself, without sudo.
#
# Of you, root reads only the numbers its launcher set: SUDO_UID/SUDO_GID,
# PKEXEC_UID, or, in a plain root shell, the owner of the socket of DISPLAY
# (":N" or ":N.S"). Everything about the session is found, checked and
# entered as you (tools/session.sh): the program runs in the build root
# through bubblewrap, in a user namespace of yours, with your display, audio
# server and session bus and nothing else of yours. Without any X display it
# starts a virtual one and says how to look at it.
#
# The data (settings, history, models) is kept in build/data of the checkout
# and belongs to you. VOCARIN_DATA_DIR names another folder; it must lie
# inside the checkout (a relative name is taken from the checkout), since
# the build root sees only the checkout.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)

# The build, as root in the build root (or on a host that is one).
if [ "${1:-}" = --build ] && [ "${VOCARIN_IN_ROOT:-}" = 1 ]; then
  source "$here/cache-env.sh"
  cache_env_setup
  cmake --preset default >/dev/null
  exec cmake --build --preset default -j "${VOCARIN_JOBS:-$(nproc)}" \
    --target vocarin vocarin-screenshot vocarin-scripted-model
fi
# Started inside the build root by hand (tools/inroot.sh tools/run.sh): a
# build and the program as the caller, with what came in.
if [ "${VOCARIN_IN_ROOT:-}" = 1 ]; then
  "$0" --build
  exec bash "$here/session.sh" inside "$@"
fi
if [ "$(id -u)" != 0 ]; then exec bash "$here/session.sh" launch "$@"; fi

# Root: whom it acts for, from the launcher's numbers only.
fail() { echo "tools/run.sh: $*" >&2; exit 1; }
uid="" gid="" how=""
if [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
  uid=$SUDO_UID gid=${SUDO_GID:-} how=sudo
elif [ -n "${PKEXEC_UID:-}" ] && [ "$PKEXEC_UID" != 0 ]; then
  uid=$PKEXEC_UID how=pkexec
elif [ -n "${DISPLAY:-}" ]; then
  [[ $DISPLAY =~ ^:([0-9]{1,4})(\.[0-9]{1,4})?$ ]] ||
    fail "DISPLAY names a display with a host part or of another form (only :N and :N.S are local displays): start it from a terminal of your X11 session"
  # lstat: the socket itself, never what a link names.
  read -r kind owner < <(stat -c '%F %u' -- "/tmp/.X11-unix/X${BASH_REMATCH[1]}" 2>/dev/null || echo none)
  [ "${kind:-}" = socket ] || fail "/tmp/.X11-unix/X${BASH_REMATCH[1]} is not a socket"
  [ "$owner" = 0 ] || { uid=$owner how=display; }
fi
if [ -z "$uid" ]; then
  # Root's own session: nothing of a user's to cross.
  export VOCARIN_RUN_DATA; VOCARIN_RUN_DATA=$(source "$here/data-dir.sh"; run_data_dir "$src") || exit 2
  exec "$here/inroot.sh" tools/run.sh "$@"
fi
[[ $uid =~ ^[0-9]+$ ]] || fail "the user id '$uid' is not a number"
entry=$(getent passwd "$uid") || fail "uid $uid has no entry in the user database"
IFS=: read -r name _ _ pgid _ home _ <<<"$entry"
[[ $gid =~ ^[0-9]+$ ]] || gid=$pgid

source "$here/data-dir.sh"
data=$(run_data_dir "$src") || exit 2
if ! "$here/host-ready.sh" && ! command -v bwrap >/dev/null; then
  echo "tools/run.sh: installing bubblewrap on the host (the program's start as $name needs it)" >&2
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq bubblewrap >&2
fi
# VOCARIN_RUN_BUILD=0 (the tests): the build is there already.
[ "${VOCARIN_RUN_BUILD:-1}" = 0 ] || "$here/inroot.sh" tools/run.sh --build
home_rel=${VOCARIN_RUN_HOME:-build/home}
data_dir_prepare "$src" "$home_rel" "$uid" "$gid" "$name"
data_dir_prepare "$src" "$data" "$uid" "$gid" "$name"
ln -sfn home/screenshot.png "$src/build/screenshot.png"

env=(PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$home" USER="$name" LOGNAME="$name"
     VOCARIN_RUN_DATA="$data" VOCARIN_RUN_AS="$how")
for v in TERM DISPLAY; do [ -z "${!v:-}" ] || env+=("$v=${!v}"); done
while IFS= read -r v; do
  case "$v" in
    VOCARIN_RUN_HOME|VOCARIN_RUN_PROGRAM|VOCARIN_RUN_ROOT) env+=("$v=${!v}") ;;
    VOCARIN_RUN_*|VOCARIN_DATA_DIR) ;;
    VOCARIN_*|TRANSCRIBE_*|GGML_*|WEBKIT_*|LIBGL_*) env+=("$v=${!v}") ;;
  esac
done < <(compgen -e)
exec setpriv --reuid="$uid" --regid="$gid" --init-groups --no-new-privs --inh-caps=-all \
  env -i "${env[@]}" /bin/bash "$src/tools/session.sh" launch "$@"
