#!/usr/bin/env bash
# Runs a fuzz target for ctest and tools/fuzz.sh.
#   run.sh replay BINARY INPUT...          every input file (or folder of
#                                          files) once; missing ones skipped
#   run.sh short BINARY CORPUS SEEDS REGRESSIONS DICT
#                                          fuzz for VOCARIN_FUZZ_SECONDS
#                                          (default 20) from the seeds, new
#                                          inputs kept in CORPUS
# A libFuzzer binary is told apart from a replay driver by its -help=1.
# VOCARIN_FUZZ_MAX_LEN and VOCARIN_FUZZ_MALLOC_MB bound one input's length
# and one allocation; an input that runs longer than 10 s is a finding.
# VOCARIN_FUZZ_QUARANTINE_MB, when set, caps AddressSanitizer's quarantine
# (unless ASAN_OPTIONS already names one).
set -euo pipefail
mode=$1 bin=$2; shift 2
max_len=${VOCARIN_FUZZ_MAX_LEN:-65536}
malloc_mb=${VOCARIN_FUZZ_MALLOC_MB:-1024}
if [ -n "${VOCARIN_FUZZ_QUARANTINE_MB:-}" ] && [[ ${ASAN_OPTIONS:-} != *quarantine_size_mb* ]]; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=$VOCARIN_FUZZ_QUARANTINE_MB"
fi
common=(-timeout=10 -rss_limit_mb=3072 -malloc_limit_mb="$malloc_mb" -max_len="$max_len")

libfuzzer() {
  local help
  help=$("$bin" -help=1 2>&1 || true)
  [[ $help == *libFuzzer* ]]
}

case "$mode" in
  replay)
    inputs=()
    for i in "$@"; do [ -e "$i" ] && inputs+=("$i"); done
    [ ${#inputs[@]} -gt 0 ] || { echo "no inputs"; exit 0; }
    if libfuzzer; then
      files=()
      for i in "${inputs[@]}"; do
        if [ -d "$i" ]; then while IFS= read -r f; do files+=("$f"); done < <(find "$i" -type f | sort)
        else files+=("$i"); fi
      done
      [ ${#files[@]} -gt 0 ] || { echo "no inputs"; exit 0; }
      exec "$bin" "${common[@]}" "${files[@]}"
    fi
    exec "$bin" "${inputs[@]}"
    ;;
  short|long)
    corpus=$1 seeds=$2 regressions=$3 dict=$4
    mkdir -p "$corpus" "$corpus.artifacts"
    args=("${common[@]}" -max_total_time="${VOCARIN_FUZZ_SECONDS:-20}" -print_final_stats=1
          -artifact_prefix="$corpus.artifacts/")
    [ -s "$dict" ] && args+=(-dict="$dict")
    dirs=("$corpus" "$seeds")
    [ -d "$regressions" ] && dirs+=("$regressions")
    exec "$bin" "${args[@]}" "${dirs[@]}"
    ;;
  *) echo "run.sh: unknown mode $mode" >&2; exit 2 ;;
esac
