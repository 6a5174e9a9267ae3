#!/usr/bin/env bash
# Builds Vocarin and starts it:  tools/run.sh [ARGS FOR vocarin...]
# Without an X display it starts a virtual one and says how to look at it.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "${VOCARIN_IN_ROOT:-}" != 1 ]; then
  exec "$here/inroot.sh" tools/run.sh "$@"
fi

source "$here/cache-env.sh"
cache_env_setup
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target vocarin vocarin-screenshot

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  source tests/kit/services.sh
  svc_dir=$(mktemp -d /tmp/vocarin-run.XXXXXX)
  trap 'services_stop; rm -rf "$svc_dir"' EXIT
  services_start "$svc_dir" "$PWD/build/default"
  echo "No X display: started the virtual display $DISPLAY."
  echo "A screenshot of it is written to build/screenshot.png every 2 seconds while Vocarin runs."
  ( while sleep 2; do build/default/tests/kit/vocarin-screenshot build/screenshot.png.tmp &&
      mv build/screenshot.png.tmp build/screenshot.png; done ) &
fi
build/default/src/vocarin "$@"
