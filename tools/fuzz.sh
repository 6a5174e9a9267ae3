#!/usr/bin/env bash
# A fuzzing campaign of one target, or the minimising of its corpus:
#   tools/fuzz.sh TARGET SECONDS WORKERS   a campaign of WORKERS processes
#                                          for SECONDS (libFuzzer's fork mode)
#   tools/fuzz.sh --minimise TARGET        merges the kept corpus and the
#                                          committed one into a fresh folder
#                                          that replaces the kept one
# Builds the target with the `fuzz` preset in the build root. A campaign runs
# from the target's seeds, the inputs that once failed, its committed corpus
# (fuzz/corpus/TARGET) and the corpus kept by earlier campaigns: fuzz-corpus/TARGET in the cache folder that outlives a
# clone (build/fuzz-corpus/TARGET when there is none), so a campaign resumes in
# any clone. Findings (crashes, timeouts, inputs beyond the memory limits)
# land in fuzz-corpus/TARGET.artifacts while the campaign goes on; a campaign
# with a finding that fails again alone ends with status 1. Both modes end
# with one summary (fuzz/run.sh describes it).
#
# Give a campaign the cores it may use, one worker each:
#   taskset -c 0-3 tools/fuzz.sh worker_frames 3600 4
# Every worker may take the RSS limit (3072 MB), so the workers must fit in
# the machine's memory (model files take that much: gguf_load runs fewer
# workers than cores); the script warns when they may not.
#
# The bounds of the target's ctest entry apply; a VOCARIN_FUZZ_MAX_LEN set by
# the caller takes the place of its input length, e.g. to minimise a corpus
# to commit whose files are cut to that length:
#   VOCARIN_FUZZ_MAX_LEN=65536 tools/fuzz.sh --minimise gguf_load
#
# Targets: the names of fuzz/*_fuzz.cpp (gguf_load, legacy_load,
# worker_frames, command_args, settings_file, wire_records, tokenizer,
# history_db, catalog, download_head, update_manifest, update_policy,
# hotkey_text, clipboard_data).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage() {
  echo "usage: tools/fuzz.sh TARGET SECONDS WORKERS | tools/fuzz.sh --minimise TARGET" >&2
  exit 2
}
all_args=("$@")  # as given, for the same call inside the root
mode=campaign
if [ "${1:-}" = --minimise ]; then
  mode=minimise
  shift
  [ $# -eq 1 ] || usage
else
  [ $# -eq 3 ] || usage
  [[ $2 =~ ^[1-9][0-9]*$ && $3 =~ ^[1-9][0-9]*$ ]] || usage
fi
target=$1
if [ ! -f "fuzz/${target}_fuzz.cpp" ]; then
  echo "tools/fuzz.sh: no fuzz target $target" >&2
  exit 2
fi
if [ "$mode" = campaign ]; then
  rss_mb=3072
  mem_mb=$(awk '/^MemTotal:/ {print int($2 / 1024)}' /proc/meminfo)
  if [ $(( $3 * rss_mb )) -gt "$mem_mb" ]; then
    echo "tools/fuzz.sh: $3 workers of up to $rss_mb MB each may not fit in $mem_mb MB of memory" >&2
  fi
  if [ "$3" -gt "$(nproc)" ]; then
    echo "tools/fuzz.sh: $3 workers on $(nproc) usable cores: workers share cores" >&2
  fi
fi
if [ "${VOCARIN_IN_ROOT:-}" != 1 ] && ! "$here/host-ready.sh"; then
  exec "$here/inroot.sh" tools/fuzz.sh "${all_args[@]}"
fi

source "$here/cache-env.sh"
cache_env_setup
corpus=build/fuzz-corpus/$target
if [ -n "${VOCARIN_CACHE:-}" ] && mkdir -p "$VOCARIN_CACHE/fuzz-corpus/$target" 2>/dev/null &&
   [ -w "$VOCARIN_CACHE/fuzz-corpus/$target" ]; then
  corpus=$VOCARIN_CACHE/fuzz-corpus/$target
fi
jobs=${VOCARIN_JOBS:-$(nproc)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target "${target}_fuzz" fuzz_seeds >&2

# The limits of the target's ctest entry.
env_line=$(ctest --test-dir build/fuzz -R "^fuzz\\.${target}\$" --show-only=json-v1 |
  python3 -c 'import json,sys
t=json.load(sys.stdin)["tests"][0]
for p in t.get("properties",[]):
  if p["name"]=="ENVIRONMENT": print(" ".join(x for x in p["value"] if x.startswith(("VOCARIN_FUZZ_MA", "VOCARIN_FUZZ_QUARANTINE"))))')
caller_max_len=${VOCARIN_FUZZ_MAX_LEN:-}
for kv in $env_line; do export "$kv"; done
if [ -n "$caller_max_len" ]; then export VOCARIN_FUZZ_MAX_LEN=$caller_max_len; fi
bin=build/fuzz/fuzz/${target}_fuzz
if [ "$mode" = minimise ]; then
  exec fuzz/run.sh minimise "$bin" "$corpus" "fuzz/corpus/${target}"
fi
exec fuzz/run.sh campaign "$bin" "$corpus" "build/fuzz/fuzz-seeds/${target}" "fuzz/regressions/${target}" \
  "build/fuzz/fuzz-seeds/${target}.dict" "$2" "$3" "fuzz/corpus/${target}"
