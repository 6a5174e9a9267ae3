#!/usr/bin/env bash
# A long fuzzing campaign of one target:  tools/fuzz.sh TARGET [SECONDS]
# Builds the target with the `fuzz` preset in the build root and runs it for
# SECONDS (default 600) from its seeds, the inputs that once failed and the
# corpus of earlier campaigns, kept in build/fuzz-corpus/TARGET; inputs that
# fail land in build/fuzz-corpus/TARGET.artifacts. Targets: the names of
# fuzz/*_fuzz.cpp (gguf_load, legacy_load, worker_frames, command_args,
# settings_file, wire_records, tokenizer, history_db, catalog, download_head,
# update_manifest, update_policy, hotkey_text, clipboard_data).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: tools/fuzz.sh TARGET [SECONDS]" >&2
  exit 2
fi
if [ "${VOCARIN_IN_ROOT:-}" != 1 ] && ! "$here/host-ready.sh"; then
  exec "$here/inroot.sh" tools/fuzz.sh "$@"
fi

target=$1 seconds=${2:-600}
if [ ! -f "fuzz/${target}_fuzz.cpp" ]; then
  echo "tools/fuzz.sh: no fuzz target $target" >&2
  exit 2
fi
source "$here/cache-env.sh"
cache_env_setup
jobs=${VOCARIN_JOBS:-$(nproc)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target "${target}_fuzz" fuzz_seeds

# The limits of the target's ctest entry.
env_line=$(ctest --test-dir build/fuzz -R "^fuzz\\.${target}\$" --show-only=json-v1 |
  python3 -c 'import json,sys
t=json.load(sys.stdin)["tests"][0]
for p in t.get("properties",[]):
  if p["name"]=="ENVIRONMENT": print(" ".join(x for x in p["value"] if x.startswith(("VOCARIN_FUZZ_MA", "VOCARIN_FUZZ_QUARANTINE"))))')
for kv in $env_line; do export "$kv"; done
VOCARIN_FUZZ_SECONDS=$seconds exec fuzz/run.sh long "build/fuzz/fuzz/${target}_fuzz" \
  "build/fuzz-corpus/${target}" "build/fuzz/fuzz-seeds/${target}" "fuzz/regressions/${target}" \
  "build/fuzz/fuzz-seeds/${target}.dict"
