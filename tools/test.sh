#!/usr/bin/env bash
# Builds everything and runs every test:  tools/test.sh [OPTIONS] [-- CTEST ARGS]
#   --preset NAME   build preset: default (optimised), asan, or fuzz (only
#                   the fuzz targets, built with clang and libFuzzer)
#   -L LABEL        run only tests with this label (unit, desktop, audio,
#                   vulkan, slow, fuzz); may repeat
#   -R REGEX        run only tests whose name matches
#   --target NAME   build only this target (may repeat; for a quick check of
#                   the tests one change touches)
#   --bench NAME    instead of the tests, run the benchmark build/<preset>/bench/NAME
#                   (e.g. keys/keys_bench) with the test services up; arguments
#                   after -- go to the benchmark
# Creates the Debian 13 build root when it is missing, builds with CMake and
# Ninja, starts the test services (virtual display, D-Bus, PulseAudio,
# software Vulkan), runs ctest and stops the services again, also on failure.
# A run of the default preset without a selection, or one selecting -L fuzz,
# also builds the `fuzz` preset and runs its short fuzzing entries (set
# VOCARIN_NO_FUZZ=1 to leave them out).
#
# At its end, passed or failed, it prints one summary: the time of every
# phase, the compiler cache's hits and misses of this run, and for each ctest
# phase its ten slowest entries and the entries that passed only on a retry.
# Each ctest phase leaves a JUnit file in build/<preset>/test-results/.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
summary_file=build/test-summary.txt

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

if [ "${VOCARIN_IN_ROOT:-}" != 1 ] && ! "$here/host-ready.sh"; then
  run_start=$(date +%s)
  mkdir -p build; : >"$summary_file"
  trap 'print_summary $?' EXIT
  # Build with the network (package caches may be filled), then test in a
  # private network namespace so concurrent runs cannot share services.
  timed root "$here/root.sh" >/dev/null
  "$here/inroot.sh" tools/test.sh --phase build "$@"
  VOCARIN_PRIVATE_NET=1 "$here/inroot.sh" tools/test.sh --phase test "$@"
  exit 0
fi

preset=default
phase=all
bench=
ctest_args=()
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --phase) phase=$2; shift 2 ;;
    --preset) preset=$2; shift 2 ;;
    --bench) bench=$2; shift 2 ;;
    --target) targets+=(--target "$2"); shift 2 ;;
    -L|-R|-E|-LE) ctest_args+=("$1" "$2"); shift 2 ;;
    --) shift; ctest_args+=("$@"); break ;;
    *) echo "tools/test.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ "$phase" = all ] && [ -z "${run_start:-}" ]; then
  # Everything in this one process (a Debian 13 host, or called inside the
  # root): it prints the summary itself.
  run_start=$(date +%s)
  mkdir -p build; : >"$summary_file"
  trap 'print_summary $?' EXIT
fi

build=build/$preset
source "$here/cache-env.sh"
cache_env_setup

jobs=${VOCARIN_JOBS:-$(nproc)}

# Whether the fuzz preset runs beside the default one, and whether the
# default one has anything left to run.
with_fuzz=0 only_fuzz=0
if [ "$preset" = default ] && [ -z "$bench" ] && [ ${#targets[@]} -eq 0 ] && [ "${VOCARIN_NO_FUZZ:-}" != 1 ]; then
  if [ ${#ctest_args[@]} -eq 0 ]; then with_fuzz=1; fi
  if [ "${ctest_args[*]}" = "-L fuzz" ]; then with_fuzz=1 only_fuzz=1; fi
fi

# build_preset NAME: configure and build one preset, noting both times and
# this build's compiler-cache figures (its own statistics log, so clones
# sharing the cache do not mix their counts).
build_preset() {
  local p=$1 log="build/$1/ccache-stats.log" stats
  mkdir -p "build/$p"
  rm -f "$log"
  timed "configure $p" cmake --preset "$p" >/dev/null
  if [ "$p" = "$preset" ] && [ ${#targets[@]} -gt 0 ]; then
    CCACHE_STATSLOG=$PWD/$log timed "build $p" cmake --build --preset "$p" -j "$jobs" "${targets[@]}"
  else
    CCACHE_STATSLOG=$PWD/$log timed "build $p" cmake --build --preset "$p" -j "$jobs"
  fi
}
build_summary() {
  local p=$1 log="build/$1/ccache-stats.log"
  if [ -f "$log" ]; then
    summary "  ccache ($p): $(python3 "$here/test_report.py" ccache "$log")"
  else
    summary "  ccache ($p): no compiles"
  fi
}

if [ "$phase" != test ]; then
  summary "  $VOCARIN_CACHE_NOTE"
  status=0
  if [ "$only_fuzz" = 0 ]; then
    build_preset "$preset" || status=$?
    build_summary "$preset"
  fi
  if [ "$with_fuzz" = 1 ] && [ "$status" = 0 ]; then
    build_preset fuzz || status=$?
    build_summary fuzz
  fi
  [ "$status" = 0 ] || exit "$status"
fi
[ "$phase" = build ] && exit 0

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

if [ "$preset" = fuzz ] || [ "$only_fuzz" = 1 ]; then
  # The fuzz build has no services to start.
  ctest_phase fuzz fuzz 1 -j "$jobs" "${ctest_args[@]}"
  exit $?
fi

source tests/kit/services.sh
svc_dir=$(mktemp -d /tmp/vocarin-services.XXXXXX)
trap 'rc=$?; services_stop; rm -rf "$svc_dir"; [ -n "${run_start:-}" ] && print_summary $rc; exit $rc' EXIT
services_start "$svc_dir" "$PWD/$build"

if [ -n "$bench" ]; then
  case "$bench" in
    /*|*..*) echo "tools/test.sh: --bench takes a path below $build/bench" >&2; exit 2 ;;
  esac
  "$build/bench/$bench" "${ctest_args[@]}"
elif [ ${#ctest_args[@]} -gt 0 ]; then
  ctest_phase selected "$preset" 1 -j "$jobs" "${ctest_args[@]}"
else
  # Real-time audio through the one PulseAudio daemon is timing-sensitive on
  # a loaded machine: those tests run after the rest, one at a time, and a
  # failed one gets up to two more tries.
  status=0
  ctest_phase "$preset" "$preset" 1 -j "$jobs" -LE audio || status=$?
  ctest_phase audio "$preset" 3 -j 1 -L audio || status=$?
  if [ "$with_fuzz" = 1 ]; then
    ctest_phase fuzz fuzz 1 -j "$jobs" || status=$?
  fi
  exit "$status"
fi
