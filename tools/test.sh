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

source "$here/test-lib.sh"

if [ "${VOCARIN_IN_ROOT:-}" != 1 ] && ! "$here/host-ready.sh"; then
  run_start=$(date +%s)
  mkdir -p build; : >"$summary_file"
  root_dir=
  trap 'rc=$?; check_mounts_left "$root_dir" || [ "$rc" != 0 ] || rc=1; print_summary "$rc"; exit "$rc"' EXIT
  # Build with the network (package caches may be filled), then test in a
  # private network namespace so concurrent runs cannot share services.
  root_dir=$(timed root "$here/root.sh")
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
  # The install's request log is this build's only when the build made it.
  rm -f "$log" "build/$p/ui/npm-ci.log"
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
  npm_summary "$p"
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
  # The peer benchmark installs its peer runtime from the npm registry on
  # first use, and the test phase has no network: it installs it now.
  case "$bench" in
    peers/*) "$build/bench/peers/peers_bench" --prepare || exit $? ;;
  esac
fi
[ "$phase" = build ] && exit 0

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
