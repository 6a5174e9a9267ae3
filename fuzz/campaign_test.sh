#!/usr/bin/env bash
# The campaign tooling between campaigns:
#   campaign_test.sh RUN_SH BINARY SEEDS DICT SCRATCH [OOM_PROBE]
# runs a campaign of two workers for a few seconds into a scratch corpus
# (never a kept one), then minimises that corpus, alone and with a committed
# corpus beside it, and checks the summaries against the folders they
# describe. OOM_PROBE, a target whose input "oom" allocates gigabytes, shows
# that a campaign counts such an input as a finding and fails.
set -euo pipefail
run=$1 bin=$2 seeds=$3 dict=$4 scratch=$5 probe=${6:-}
rm -rf "$scratch"
mkdir -p "$scratch"
corpus=$scratch/corpus
name=$(basename "$bin" _fuzz)

fail() { echo "FAIL: $*" >&2; exit 1; }
# field NAME TEXT: the value of one summary line ("  NAME  value").
field() { sed -n "s/^  $1  *//p" <<<"$2"; }
files_in() { find "$1" -type f | wc -l; }
bytes_in() { find "$1" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }

# Refused before anything runs.
for bad in "0 2" "4 0" "4 x"; do
  set -- $bad
  rc=0
  "$run" campaign "$bin" "$corpus" "$seeds" /nonexistent "$dict" "$1" "$2" >/dev/null 2>&1 || rc=$?
  [ "$rc" = 2 ] || fail "campaign with SECONDS WORKERS $bad: exit $rc, not 2"
done
[ ! -e "$corpus" ] || fail "a refused campaign made its corpus"

out=$("$run" campaign "$bin" "$corpus" "$seeds" /nonexistent "$dict" 6 2 2>"$scratch/campaign.log") ||
  { tail -30 "$scratch/campaign.log" >&2; fail "the campaign failed"; }
echo "$out"
[ "$(head -1 <<<"$out")" = "fuzz campaign $name" ] || fail "summary title"
execs=$(field executions "$out") cov=$(field cov "$out") ft=$(field ft "$out")
[[ $execs =~ ^[0-9]+$ && $execs -gt 0 ]] || fail "executions: '$execs'"
[[ $cov =~ ^[0-9]+$ && $cov -gt 0 ]] || fail "cov: '$cov'"
[[ $ft =~ ^[0-9]+$ && $ft -ge $cov ]] || fail "ft: '$ft'"
[ "$(field workers "$out")" = 2 ] || fail "workers"
[[ $(field 'wall time' "$out") =~ ^[0-9]+\ s$ ]] || fail "wall time"
grep -q -- '-fork=2' "$scratch/campaign.log" || fail "the campaign did not run two workers"
# The executions are the sum over the workers: the last status line of the
# fork mode, and no single worker's count.
last=$(grep -E '^#[0-9]+: cov: ' "$scratch/campaign.log" | tail -1)
[ "${last%%:*}" = "#$execs" ] || fail "executions $execs are not the last total ($last)"
files=$(files_in "$corpus") bytes=$(bytes_in "$corpus")
[ "$files" -gt 0 ] || fail "the campaign kept no corpus"
[ "$(field corpus "$out")" = "$files files, $bytes bytes in $corpus" ] || fail "corpus figures"
[ "$(field artifacts "$out")" = "0 new, 0 kept in $corpus.artifacts" ] || fail "artifacts"

# minimise LOG [KEPT]: minimises the scratch corpus (with KEPT beside it)
# and checks its summary: the figures before are those of every folder it
# merged ($files, $bytes), those after are the corpus now, and no feature
# is lost. Sets after_files.
minimise() {
  local log=$1 out before after cov_before ft_before
  shift
  out=$("$run" minimise "$bin" "$corpus" "$@" 2>"$scratch/$log") ||
    { tail -30 "$scratch/$log" >&2; fail "minimising failed ($log)"; }
  echo "$out"
  [ "$(head -1 <<<"$out")" = "fuzz minimise $name" ] || fail "minimise title"
  before=$(field before "$out") after=$(field after "$out")
  [[ $before =~ ^$files\ files,\ $bytes\ bytes,\ cov\ ([0-9]+)\ ft\ ([0-9]+)$ ]] || fail "before: '$before'"
  cov_before=${BASH_REMATCH[1]} ft_before=${BASH_REMATCH[2]}
  [[ $after =~ ^([0-9]+)\ files,\ ([0-9]+)\ bytes,\ cov\ ([0-9]+)\ ft\ ([0-9]+)$ ]] || fail "after: '$after'"
  [ "${BASH_REMATCH[1]}" = "$(files_in "$corpus")" ] && [ "${BASH_REMATCH[2]}" = "$(bytes_in "$corpus")" ] ||
    fail "after figures are not the corpus now in $corpus"
  # Merging keeps every feature of the corpus it merges.
  [ "${BASH_REMATCH[3]}" = "$cov_before" ] && [ "${BASH_REMATCH[4]}" = "$ft_before" ] ||
    fail "minimising lost coverage: $before -> $after"
  after_files=${BASH_REMATCH[1]}
}

minimise minimise.log
[ "$after_files" -gt 0 ] && [ "$after_files" -le "$files" ] || fail "minimised file count"
[ -z "$(find "$scratch" -maxdepth 1 -name 'corpus.*' ! -name corpus.artifacts)" ] ||
  fail "minimising left a folder behind"

# With a committed corpus beside it (the seeds stand in for one): the merge
# takes both, so every feature of either is in the kept corpus after, and
# the committed folder is only read.
kept=$scratch/kept
cp -r "$seeds" "$kept"
kept_listing=$(cd "$kept" && find . -type f -exec sha256sum {} + | sort)
files=$(( $(files_in "$corpus") + $(files_in "$kept") ))
bytes=$(( $(bytes_in "$corpus") + $(bytes_in "$kept") ))
minimise minimise-kept.log "$kept"
[ "$(cd "$kept" && find . -type f -exec sha256sum {} + | sort)" = "$kept_listing" ] ||
  fail "minimising changed the committed corpus"
# An input beyond the malloc limit is a finding like a crash: the campaign
# keeps it, names its kind, replays it alone and fails.
if [ -n "$probe" ]; then
  probe_seeds=$scratch/probe-seeds
  mkdir -p "$probe_seeds"
  printf 'oom' >"$probe_seeds/oom"
  printf 'fine' >"$probe_seeds/fine"
  rc=0
  out=$("$run" campaign "$probe" "$scratch/probe-corpus" "$probe_seeds" /nonexistent /nonexistent 3 2 \
    2>"$scratch/probe.log") || rc=$?
  echo "$out"
  [ "$rc" != 0 ] || fail "a campaign that met an input beyond the malloc limit passed"
  [[ $(field artifacts "$out") =~ ^[1-9][0-9]*\ new\ \(.*[1-9][0-9]*\ oom.*\) ]] ||
    fail "the out-of-memory input is not among the new artifacts: '$(field artifacts "$out")'"
  grep -qE '^    oom-[0-9a-f]+: .* fails alone' <<<"$out" || fail "the out-of-memory input was not replayed alone"
fi
echo "campaign tooling ok"
