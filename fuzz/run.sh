#!/usr/bin/env bash
# Runs a fuzz target for ctest and tools/fuzz.sh.
#   run.sh replay BINARY INPUT...          every input file (or folder of
#                                          files) once; missing ones skipped
#   run.sh short BINARY CORPUS SEEDS REGRESSIONS DICT [KEPT]
#                                          fuzz for VOCARIN_FUZZ_SECONDS
#                                          (default 20) from the seeds, new
#                                          inputs kept in CORPUS
#   run.sh campaign BINARY CORPUS SEEDS REGRESSIONS DICT SECONDS WORKERS [KEPT]
#                                          libFuzzer's fork mode with WORKERS
#                                          processes for SECONDS: findings
#                                          (crashes, timeouts, inputs over
#                                          the memory limits) are kept in
#                                          CORPUS.artifacts and the campaign
#                                          goes on; ends with one summary,
#                                          and fails when a finding fails
#                                          again alone
# KEPT is a minimised corpus committed with the sources, fuzzed from as well;
# a missing REGRESSIONS or KEPT folder is skipped.
#   run.sh minimise BINARY CORPUS [KEPT]   merges CORPUS (and KEPT, which is
#                                          only read) into a fresh folder
#                                          that then replaces CORPUS; prints
#                                          the figures before and after
# A libFuzzer binary is told apart from a replay driver by its -help=1.
# VOCARIN_FUZZ_MAX_LEN and VOCARIN_FUZZ_MALLOC_MB bound one input's length
# and one allocation; an input that runs longer than 10 s is a finding.
# VOCARIN_FUZZ_QUARANTINE_MB, when set, caps AddressSanitizer's quarantine
# (unless ASAN_OPTIONS already names one).
#
# Replays and short runs check leaks after every input, as the test command
# always has. Campaigns and minimising do not: a leak scan after every input
# that keeps memory costs more than the reader itself on the slow targets, and
# allocation stacks are kept short, which names the same faults in shorter
# reports. Every artifact of a campaign is replayed alone at its end with
# full stacks and leak checks, and reported with its time.
# Only AddressSanitizer's leak scan is turned off there, never libFuzzer's
# leak detection: libFuzzer checks each allocation against -malloc_limit_mb
# through the allocation hooks of that detection alone, so without it an
# input that allocates gigabytes passes as if it were fine. With the scan off
# the detection costs one more run of an input that keeps memory (libFuzzer
# stops after a thousand).
set -euo pipefail
mode=$1 bin=$2; shift 2
max_len=${VOCARIN_FUZZ_MAX_LEN:-65536}
malloc_mb=${VOCARIN_FUZZ_MALLOC_MB:-1024}
# asan_option KEY=VALUE: added to ASAN_OPTIONS unless the caller named KEY.
asan_option() {
  [[ :${ASAN_OPTIONS:-}: == *:"${1%%=*}"=* ]] || export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}$1"
}
if [ -n "${VOCARIN_FUZZ_QUARANTINE_MB:-}" ]; then asan_option "quarantine_size_mb=$VOCARIN_FUZZ_QUARANTINE_MB"; fi
per_input_seconds=10
common=(-timeout=$per_input_seconds -rss_limit_mb=3072 -malloc_limit_mb="$malloc_mb" -max_len="$max_len")

libfuzzer() {
  local help
  help=$("$bin" -help=1 2>&1 || true)
  [[ $help == *libFuzzer* ]]
}

campaign_options() {
  asan_option detect_leaks=0
  asan_option malloc_context_size=5
}

# input_dirs CORPUS SEEDS [DIR...]: sets dirs to the folders libFuzzer reads,
# the corpus it writes first; the optional folders only when present.
input_dirs() {
  dirs=("$1" "$2")
  shift 2
  local d
  for d in "$@"; do [ -n "$d" ] && [ -d "$d" ] && dirs+=("$d"); done
  return 0
}

# corpus_figures DIR...: "N files, B bytes" of the folders together.
corpus_figures() {
  local files bytes
  files=$(find "$@" -type f | wc -l)
  bytes=$(find "$@" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  echo "$files files, $bytes bytes"
}

# coverage_of DIR...: "cov C ft F" of the corpus in the folders, as
# libFuzzer counts them after running every input once.
coverage_of() {
  local out
  out=$("$bin" "${common[@]}" -runs=0 "$@" 2>&1) || { echo "$out" | tail -20 >&2; return 1; }
  echo "$out" | sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/cov \1 ft \2/p' | tail -1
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
  short)
    corpus=$1 seeds=$2 regressions=$3 dict=$4 kept=${5:-}
    mkdir -p "$corpus" "$corpus.artifacts"
    args=("${common[@]}" -max_total_time="${VOCARIN_FUZZ_SECONDS:-20}" -print_final_stats=1
          -artifact_prefix="$corpus.artifacts/")
    [ -s "$dict" ] && args+=(-dict="$dict")
    input_dirs "$corpus" "$seeds" "$regressions" "$kept"
    exec "$bin" "${args[@]}" "${dirs[@]}"
    ;;
  campaign)
    corpus=$1 seeds=$2 regressions=$3 dict=$4 seconds=$5 workers=$6 kept=${7:-}
    [[ $seconds =~ ^[1-9][0-9]*$ && $workers =~ ^[1-9][0-9]*$ ]] ||
      { echo "run.sh: campaign takes whole SECONDS and WORKERS above 0" >&2; exit 2; }
    name=$(basename "$bin"); name=${name%_fuzz}
    artifacts=$corpus.artifacts
    mkdir -p "$corpus" "$artifacts"
    replay_asan=${ASAN_OPTIONS:-}
    campaign_options
    args=("${common[@]}" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1
          -max_total_time="$seconds" -artifact_prefix="$artifacts/")
    [ -s "$dict" ] && args+=(-dict="$dict")
    input_dirs "$corpus" "$seeds" "$regressions" "$kept"
    log=$(mktemp "${TMPDIR:-/tmp}/vocarin-campaign.XXXXXX")
    mark=$log.start
    : >"$mark"
    trap 'rm -f "$log" "$mark"' EXIT
    start=$(date +%s)
    rc=0
    "$bin" "${args[@]}" "${dirs[@]}" 2>&1 | tee "$log" >&2 || rc=$?
    wall=$(( $(date +%s) - start ))
    # Fork mode's status lines: "#EXECS: cov: C ft: F corp: ...", summed over
    # the jobs merged so far; the last one holds the campaign's totals. Jobs
    # still running when the time is up (one a worker at most) are not
    # merged, and neither counted here nor kept in the corpus.
    status=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -1 || true)
    execs=$(sed -n 's/^#\([0-9]*\): .*/\1/p' <<<"$status")
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
    mapfile -t found < <(find "$artifacts" -maxdepth 1 -type f -newer "$mark" ! -name '*.replay' | sort)
    echo "fuzz campaign $name"
    echo "  executions  ${execs:-0}"
    echo "  wall time   $wall s"
    echo "  workers     $workers"
    echo "  cov         ${cov:-0}"
    echo "  ft          ${ft:-0}"
    echo "  corpus      $(corpus_figures "$corpus") in $corpus"
    # The kinds of the new findings, by libFuzzer's artifact prefixes
    # (crash, oom, timeout, leak, slow-unit).
    kinds=""
    if [ ${#found[@]} -gt 0 ]; then
      kinds=" ($(for f in "${found[@]}"; do b=$(basename "$f"); echo "${b%-*}"; done | sort | uniq -c |
        awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}'))"
    fi
    echo "  artifacts   ${#found[@]} new$kinds, $(find "$artifacts" -maxdepth 1 -type f ! -name '*.replay' | wc -l) kept in $artifacts"
    # Each finding alone, with full allocation stacks and leak checks: an
    # input over the per-input limit only under load was starvation, one
    # over it alone is a finding. The report goes beside it (.replay).
    failing=0
    for f in "${found[@]}"; do
      t0=$(date +%s%N)
      replay_rc=0
      ASAN_OPTIONS=$replay_asan "$bin" -rss_limit_mb=3072 -malloc_limit_mb="$malloc_mb" \
        -timeout=$((per_input_seconds * 6)) "$f" >"$f.replay" 2>&1 || replay_rc=$?
      ms=$(( ($(date +%s%N) - t0) / 1000000 ))
      printf '    %s: %d.%01d s alone, %s\n' "$(basename "$f")" $((ms / 1000)) $((ms % 1000 / 100)) \
        "$([ "$replay_rc" = 0 ] && echo "passes alone" || echo "fails alone (exit $replay_rc), report in $f.replay")"
      [ "$replay_rc" = 0 ] || failing=$((failing + 1))
    done
    [ -n "$execs" ] || { echo "run.sh: the campaign printed no status (exit $rc)" >&2; exit 1; }
    # fork mode's own status does not say whether it found anything: the
    # findings that fail again alone do.
    if [ "$failing" -gt 0 ]; then
      echo "run.sh: $failing of the campaign's new findings fail alone (in $artifacts)" >&2
      exit 1
    fi
    exit "$rc"
    ;;
  minimise)
    corpus=${1%/} kept=${2:-}
    name=$(basename "$bin"); name=${name%_fuzz}
    [ -d "$corpus" ] && [ -n "$(find "$corpus" -type f -print -quit)" ] ||
      { echo "run.sh: no corpus in $corpus" >&2; exit 2; }
    # A campaign keeps only what the committed corpus lacks: merging the
    # two makes the kept corpus whole, fit to be committed in its turn.
    sources=("$corpus")
    [ -d "$kept" ] && sources+=("${kept%/}")
    campaign_options
    fresh=$corpus.minimising
    rm -rf "$fresh"
    mkdir -p "$fresh" "$corpus.artifacts"
    before="$(corpus_figures "${sources[@]}"), $(coverage_of "${sources[@]}")"
    "$bin" "${common[@]}" -merge=1 -artifact_prefix="$corpus.artifacts/" "$fresh" "${sources[@]}" >&2
    after="$(corpus_figures "$fresh"), $(coverage_of "$fresh")"
    # The merged folder holds every feature of the old one: it takes its
    # place only once complete.
    mv "$corpus" "$corpus.replaced"
    mv "$fresh" "$corpus"
    rm -rf "$corpus.replaced"
    echo "fuzz minimise $name"
    echo "  before      $before"
    echo "  after       $after"
    ;;
  *) echo "run.sh: unknown mode $mode" >&2; exit 2 ;;
esac
