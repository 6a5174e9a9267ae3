#!/usr/bin/env bash
# Builds Vocarin and starts it:  tools/run.sh [ARGS FOR vocarin...]
#
# From a terminal of an X11 session, as that session's user on a Debian 13
# host with the packages (tools/host-ready.sh), or with sudo (pkexec, or a
# root shell on the user's display) anywhere else: the program starts in
# that user's session and as that user, with the session's display, audio
# server and session bus (tools/session.sh); the build itself runs as root.
# It prints what it found before the program starts. A display that cannot
# be opened, or a Wayland session without X, stops it with a message.
# Without any X display it starts a virtual one and says how to look at it.
#
# The program keeps its data (settings, history, models) in build/data of
# the checkout, which survives a new build root; it belongs to the user the
# program runs as. VOCARIN_DATA_DIR names another folder; it must lie inside
# the checkout (a relative name is taken from the checkout), since the build
# root sees only the checkout.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/session.sh"
if [ "${VOCARIN_IN_ROOT:-}" != 1 ]; then
  source "$here/data-dir.sh"
  # Passed as a path relative to the checkout; the root mounts it elsewhere.
  VOCARIN_RUN_DATA=$(run_data_dir "$(cd "$here/.." && pwd)") || exit 2
  export VOCARIN_RUN_DATA
  unset VOCARIN_DATA_DIR VOCARIN_RUN_PHASE
  mode=root
  if "$here/host-ready.sh"; then
    mode=direct
  elif [ "$(id -u)" != 0 ]; then
    echo "tools/run.sh: this host is not a Debian 13 system with the build packages, so the program" \
         "runs in the build root, which needs root: start it as 'sudo tools/run.sh' from a terminal" \
         "of your X11 session (it then runs as you)" >&2
    exit 1
  fi
  VOCARIN_SESSION_PLAN=$(session_plan "$mode") || exit $?
  export VOCARIN_SESSION_PLAN
  exec "$here/inroot.sh" tools/run.sh "$@"
fi

# The headless part of a user's run: the virtual display, audio server and
# bus are the user's too, and so is the screenshot (build/screenshot.png
# points at it).
if [ "${VOCARIN_RUN_PHASE:-}" = headless ]; then
  unset VOCARIN_RUN_PHASE
  source tests/kit/services.sh
  svc_dir=$(mktemp -d /tmp/vocarin-run.XXXXXX)
  trap 'services_stop; rm -rf "$svc_dir"' EXIT
  services_start "$svc_dir" "$HOME"
  echo "No X display: started the virtual display $DISPLAY."
  echo "A screenshot of it is written to build/screenshot.png every 2 seconds while Vocarin runs."
  ( while sleep 2; do build/default/tests/kit/vocarin-screenshot "$HOME/screenshot.png.tmp" &&
      mv "$HOME/screenshot.png.tmp" "$HOME/screenshot.png"; done ) &
  build/default/src/vocarin "$@"
  exit $?
fi

export VOCARIN_DATA_DIR=$PWD/${VOCARIN_RUN_DATA:-build/data}
unset VOCARIN_RUN_DATA

source "$here/cache-env.sh"
cache_env_setup
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target vocarin vocarin-screenshot vocarin-scripted-model

# Started inside the root by hand (tools/inroot.sh tools/run.sh): the
# session is what came in.
plan=${VOCARIN_SESSION_PLAN:-}
if [ -z "$plan" ]; then
  plan=$(session_plan direct) || exit $?
  export VOCARIN_SESSION_PLAN=$plan
fi
uid=$(session_field "$plan" user | cut -f1)
self=$(id -u)

rel=${VOCARIN_DATA_DIR#"$PWD"/}
echo "Starting Vocarin:"
printf '%s\n' "$plan" | awk -F'\t' '$1 == "say" { print "  " $2 }'
echo "  data folder: $rel (settings, history, downloaded models)"
echo "Model files of your own go into: $rel/models/custom (one .gguf file each)"
echo "A scripted model to try (it gives a fixed text whatever is said):"
echo "  tools/inroot.sh build/default/tests/kit/whisper_scripted/vocarin-scripted-model $rel/models/custom/scripted.gguf"

if [ -z "$(session_env "$plan" DISPLAY)" ]; then
  if [ "$uid" != "$self" ]; then
    # The user's virtual display needs the socket folder root makes.
    mkdir -p /tmp/.X11-unix; chmod 1777 /tmp/.X11-unix
    ln -sfn home/screenshot.png build/screenshot.png
    "$here/session.sh" start VOCARIN_RUN_PHASE=headless -- tools/run.sh "$@"
    exit $?
  fi
  mkdir -p "$VOCARIN_DATA_DIR/models/custom"
  source tests/kit/services.sh
  svc_dir=$(mktemp -d /tmp/vocarin-run.XXXXXX)
  trap 'services_stop; rm -rf "$svc_dir"' EXIT
  services_start "$svc_dir" "$PWD/build/default"
  echo "No X display: started the virtual display $DISPLAY."
  echo "A screenshot of it is written to build/screenshot.png every 2 seconds while Vocarin runs."
  ( while sleep 2; do build/default/tests/kit/vocarin-screenshot build/screenshot.png.tmp &&
      mv build/screenshot.png.tmp build/screenshot.png; done ) &
  build/default/src/vocarin "$@"
  exit $?
fi
# A child, not exec'd: this shell is the first process of the root's PID
# namespace, and the program keeps the signals a terminal sends it.
"$here/session.sh" start -- build/default/src/vocarin "$@"
