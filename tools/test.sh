#!/usr/bin/env bash
# Builds everything and runs every test:  tools/test.sh [OPTIONS] [-- CTEST ARGS]
#   --preset NAME   build preset: default (optimised), asan, or fuzz (only
#                   the fuzz targets, built with clang and libFuzzer)
#   -L LABEL        run only tests with this label (unit, desktop, audio,
#                   vulkan, slow, fuzz); may repeat
#   -R REGEX        run only tests whose name matches
#   --bench NAME    instead of the tests, run the benchmark build/<preset>/bench/NAME
#                   (e.g. keys/keys_bench) with the test services up; arguments
#                   after -- go to the benchmark
# Creates the Debian 13 build root when it is missing, builds with CMake and
# Ninja, starts the test services (virtual display, D-Bus, PulseAudio,
# software Vulkan), runs ctest and stops the services again, also on failure.
# A run of the default preset without a selection, or one selecting -L fuzz,
# also builds the `fuzz` preset and runs its short fuzzing entries (set
# VOCARIN_NO_FUZZ=1 to leave them out).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "${VOCARIN_IN_ROOT:-}" != 1 ] && ! "$here/host-ready.sh"; then
  # Build with the network (package caches may be filled), then test in a
  # private network namespace so concurrent runs cannot share services.
  "$here/inroot.sh" tools/test.sh --phase build "$@"
  VOCARIN_PRIVATE_NET=1 exec "$here/inroot.sh" tools/test.sh --phase test "$@"
fi

preset=default
phase=all
bench=
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --phase) phase=$2; shift 2 ;;
    --preset) preset=$2; shift 2 ;;
    --bench) bench=$2; shift 2 ;;
    -L|-R|-E|-LE) ctest_args+=("$1" "$2"); shift 2 ;;
    --) shift; ctest_args+=("$@"); break ;;
    *) echo "tools/test.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

build=build/$preset
export CCACHE_DIR=$PWD/build/.ccache
export npm_config_cache=$PWD/build/.npm

jobs=${VOCARIN_JOBS:-$(nproc)}

# Whether the fuzz preset runs beside the default one, and whether the
# default one has anything left to run.
with_fuzz=0 only_fuzz=0
if [ "$preset" = default ] && [ -z "$bench" ] && [ "${VOCARIN_NO_FUZZ:-}" != 1 ]; then
  if [ ${#ctest_args[@]} -eq 0 ]; then with_fuzz=1; fi
  if [ "${ctest_args[*]}" = "-L fuzz" ]; then with_fuzz=1 only_fuzz=1; fi
fi

if [ "$phase" != test ]; then
  if [ "$only_fuzz" = 0 ]; then
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
  fi
  if [ "$with_fuzz" = 1 ]; then
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs"
  fi
fi
[ "$phase" = build ] && exit 0

if [ "$preset" = fuzz ] || [ "$only_fuzz" = 1 ]; then
  # The fuzz build has no services to start.
  exec ctest --preset fuzz -j "$jobs" "${ctest_args[@]}"
fi

source tests/kit/services.sh
svc_dir=$(mktemp -d /tmp/vocarin-services.XXXXXX)
trap 'services_stop; rm -rf "$svc_dir"' EXIT
services_start "$svc_dir" "$PWD/$build"

if [ -n "$bench" ]; then
  case "$bench" in
    /*|*..*) echo "tools/test.sh: --bench takes a path below $build/bench" >&2; exit 2 ;;
  esac
  "$build/bench/$bench" "${ctest_args[@]}"
elif [ ${#ctest_args[@]} -gt 0 ]; then
  ctest --preset "$preset" -j "$jobs" "${ctest_args[@]}"
else
  # Real-time audio through the one PulseAudio daemon is timing-sensitive on
  # a loaded machine: those tests run after the rest, one at a time, and a
  # failed one gets up to two more tries.
  status=0
  ctest --preset "$preset" -j "$jobs" -LE audio || status=$?
  ctest --preset "$preset" -j 1 -L audio --repeat until-pass:3 || status=$?
  if [ "$with_fuzz" = 1 ]; then
    ctest --preset fuzz -j "$jobs" || status=$?
  fi
  exit "$status"
fi
