#!/usr/bin/env bash
# Builds everything and runs every test:  tools/test.sh [OPTIONS] [-- CTEST ARGS]
#   --preset NAME   build preset: default (optimised) or asan
#   -L LABEL        run only tests with this label (unit, desktop, audio,
#                   vulkan, slow); may repeat
#   -R REGEX        run only tests whose name matches
#   --bench NAME    run the benchmark build/<preset>/bench/NAME (for example
#                   insertion/insertion_bench) under the test services
#                   instead of the tests
# Creates the Debian 13 build root when it is missing, builds with CMake and
# Ninja, starts the test services (virtual display, D-Bus, PulseAudio,
# software Vulkan), runs ctest and stops the services again, also on failure.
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
ctest_args=()
bench=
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
if [ "$phase" != test ]; then
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
fi
[ "$phase" = build ] && exit 0

source tests/kit/services.sh
svc_dir=$(mktemp -d /tmp/vocarin-services.XXXXXX)
trap 'services_stop; rm -rf "$svc_dir"' EXIT
services_start "$svc_dir" "$PWD/$build"

if [ -n "$bench" ]; then
  "$build/bench/$bench"
elif [ ${#ctest_args[@]} -gt 0 ]; then
  ctest --preset "$preset" -j "$jobs" "${ctest_args[@]}"
else
  # Real-time audio through the one PulseAudio daemon is timing-sensitive on
  # a loaded machine: those tests run after the rest, one at a time, and a
  # failed one gets up to two more tries.
  status=0
  ctest --preset "$preset" -j "$jobs" -LE audio || status=$?
  ctest --preset "$preset" -j 1 -L audio --repeat until-pass:3 || status=$?
  exit "$status"
fi
