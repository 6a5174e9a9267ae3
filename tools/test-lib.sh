# Sourced by tools/test.sh: the summary it prints at its end, and one ctest
# phase with its JUnit file, retries, cost data and report lines.
# Needs: here (the tools folder), summary_file, and for print_summary run_start.

# summary LINE: one line of the closing summary (phases append to it).
summary() { mkdir -p build; printf '%s\n' "$*" >>"$summary_file"; }
# timed NAME COMMAND...: runs the command, notes its time under NAME.
timed() {
  local name=$1 start rc=0; shift
  start=$(date +%s)
  "$@" || rc=$?
  summary "$(printf '%-28s %5d s%s' "$name" $(( $(date +%s) - start )) "$([ $rc = 0 ] || echo "  FAILED ($rc)")")"
  return $rc
}
# npm_summary PRESET: the line of the page tool chain's install (npm ci) in
# this build of PRESET: its requests answered from the npm cache and those
# that went to the registry (none on a warm cache), or that it did not run.
# A preset without the page has no line.
npm_summary() {
  local p=$1 log="build/$1/ui/npm-ci.log"
  [ -d "build/$p/ui" ] || return 0
  if [ -f "$log" ]; then
    summary "  npm ci ($p): $(python3 "$here/test_report.py" npm "$log")"
  else
    summary "  npm ci ($p): not run (the tool chain is up to date)"
  fi
}
# The phases mount the checkout, caches and services inside a private mount
# namespace that ends with them, so none of those mounts may remain in the
# caller's namespace after a run, whether its phases passed or failed. Notes
# what remains under ROOT (in MOUNTINFO, by default this process's table) and
# fails when anything does.
check_mounts_left() {
  local root=$1 table=${2:-/proc/self/mountinfo} left
  [ -n "$root" ] || return 0
  left=$(awk -v r="${root%/}/" 'index($5, r) == 1 { print $5 }' "$table")
  if [ -z "$left" ]; then
    summary "$(printf '%-28s %s' 'mounts left' 'none')"
    return 0
  fi
  summary "$(printf '%-28s %s' 'mounts left' "$(echo "$left" | wc -l) under $root")"
  while read -r m; do summary "  $m"; done <<<"$left"
  return 1
}

print_summary() {
  local rc=$1
  {
    echo
    echo "== tools/test.sh summary =="
    [ -f "$summary_file" ] && cat "$summary_file"
    printf '%-28s %5d s\n' total $(( $(date +%s) - run_start ))
    [ "$rc" = 0 ] && echo "result: passed" || echo "result: FAILED ($rc)"
  } >&2
}

# ctest's cost data lets the longest entries start first; a fresh clone has
# none, so it is kept in the cache folder between runs.
cost_in() {
  local p=$1 c="${VOCARIN_CACHE:-}/ctest-cost/$1/CTestCostData.txt" b="build/$1/Testing/Temporary"
  [ -n "${VOCARIN_CACHE:-}" ] && [ -f "$c" ] || return 0
  mkdir -p "$b"
  [ -f "$b/CTestCostData.txt" ] && [ "$b/CTestCostData.txt" -nt "$c" ] && return 0
  cp "$c" "$b/CTestCostData.txt" 2>/dev/null || true
}
cost_out() {
  local p=$1 d="${VOCARIN_CACHE:-}/ctest-cost/$1" b="build/$1/Testing/Temporary/CTestCostData.txt"
  [ -n "${VOCARIN_CACHE:-}" ] && [ -f "$b" ] || return 0
  mkdir -p "$d" 2>/dev/null && cp "$b" "$d/CTestCostData.txt.$$" 2>/dev/null &&
    mv "$d/CTestCostData.txt.$$" "$d/CTestCostData.txt" 2>/dev/null || true
}

# ctest_phase NAME PRESET TRIES CTEST-ARGS...: one ctest run with its JUnit
# file; with TRIES > 1 the failed entries run again (--rerun-failed) up to
# TRIES-1 more times, and an entry that passes then stays passed and is named
# as retried. Notes the phase's time, slowest entries and retries.
ctest_phase() {
  local name=$1 p=$2 tries=$3 start rc=0 try=1 results="build/$2/test-results"
  shift 3
  mkdir -p "$results"
  rm -f "$results/$name".*.xml
  cost_in "$p"
  start=$(date +%s)
  ctest --preset "$p" --output-junit "$PWD/$results/$name.1.xml" "$@" || rc=$?
  while [ "$rc" != 0 ] && [ "$try" -lt "$tries" ] &&
        [ -s "build/$p/Testing/Temporary/LastTestsFailed.log" ]; do
    try=$((try + 1))
    echo "tools/test.sh: $name: try $try of the failed entries" >&2
    rc=0
    ctest --preset "$p" --rerun-failed -j 1 --output-junit "$PWD/$results/$name.$try.xml" || rc=$?
  done
  cost_out "$p"
  summary "$(printf '%-28s %5d s%s' "ctest $name" $(( $(date +%s) - start )) "$([ $rc = 0 ] || echo "  FAILED")")"
  python3 "$here/test_report.py" phase "$results"/"$name".*.xml >>"$summary_file" || true
  return $rc
}

