#!/usr/bin/env bash
# Builds Vocarin and starts it:  tools/run.sh [ARGS FOR vocarin...]
# Without an X display it starts a virtual one and says how to look at it.
#
# The program keeps its data (settings, history, models) in build/data of
# the checkout, which survives a new build root. VOCARIN_DATA_DIR names
# another folder; it must lie inside the checkout (a relative name is taken
# from the checkout), since the build root sees only the checkout.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "${VOCARIN_IN_ROOT:-}" != 1 ]; then
  source "$here/data-dir.sh"
  # Passed as a path relative to the checkout; the root mounts it elsewhere.
  VOCARIN_RUN_DATA=$(run_data_dir "$(cd "$here/.." && pwd)") || exit 2
  export VOCARIN_RUN_DATA
  unset VOCARIN_DATA_DIR
  exec "$here/inroot.sh" tools/run.sh "$@"
fi

export VOCARIN_DATA_DIR=$PWD/${VOCARIN_RUN_DATA:-build/data}
unset VOCARIN_RUN_DATA
mkdir -p "$VOCARIN_DATA_DIR/models/custom"

source "$here/cache-env.sh"
cache_env_setup
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target vocarin vocarin-screenshot vocarin-scripted-model

rel=${VOCARIN_DATA_DIR#"$PWD"/}
echo "Vocarin's data folder: $rel (settings, history, downloaded models)"
echo "Model files of your own go into: $rel/models/custom (one .gguf file each)"
echo "A scripted model to try (it gives a fixed text whatever is said):"
echo "  tools/inroot.sh build/default/tests/kit/whisper_scripted/vocarin-scripted-model $rel/models/custom/scripted.gguf"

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
