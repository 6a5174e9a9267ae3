#!/usr/bin/env bash
# The caches the test command set up for this run: with a shared cache
# folder (VOCARIN_CACHE) the compiler, npm and shader caches are in it, and
# inside a build root it is the mounted folder; without one they are in the
# build folder. Also the data folder rule of tools/run.sh.
set -euo pipefail
src=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -n "${VOCARIN_CACHE:-}" ]; then
  [ "${CCACHE_DIR:-}" = "$VOCARIN_CACHE/ccache" ] || fail "CCACHE_DIR is ${CCACHE_DIR:-unset}"
  [ "${npm_config_cache:-}" = "$VOCARIN_CACHE/npm" ] || fail "npm_config_cache is ${npm_config_cache:-unset}"
  [ "${MESA_SHADER_CACHE_DIR:-}" = "$VOCARIN_CACHE/mesa-shader-cache" ] ||
    fail "MESA_SHADER_CACHE_DIR is ${MESA_SHADER_CACHE_DIR:-unset}"
  if [ "$VOCARIN_CACHE" = /vocarin/cache ]; then
    mountpoint -q /vocarin/cache || fail "/vocarin/cache is not the mounted cache folder"
  fi
  [ -w "$CCACHE_DIR" ] || fail "the compiler cache is not writable"
else
  case "${CCACHE_DIR:-}" in "$src"/build/*) ;; *) fail "without a cache folder CCACHE_DIR is ${CCACHE_DIR:-unset}" ;; esac
  case "${MESA_SHADER_CACHE_DIR:-}" in "$src"/build/*) ;; *) fail "MESA_SHADER_CACHE_DIR is ${MESA_SHADER_CACHE_DIR:-unset}" ;; esac
fi
[ "${GOMP_SPINCOUNT:-}" = 10000 ] || fail "GOMP_SPINCOUNT is ${GOMP_SPINCOUNT:-unset}"

source "$src/tools/data-dir.sh"
co=/some/checkout
check() {  # NAME EXPECTED (or "refused")
  local got rc=0 err
  err=$(mktemp)
  got=$(VOCARIN_DATA_DIR=$1 run_data_dir "$co" 2>"$err") || rc=$?
  if [ "$2" = refused ]; then
    [ "$rc" != 0 ] || fail "data folder '$1' accepted as '$got'"
    grep -q "must name a folder inside the checkout" "$err" || fail "no message for '$1'"
  else
    [ "$rc" = 0 ] && [ "$got" = "$2" ] || fail "data folder '$1' gave '$got' (rc $rc), expected '$2'"
  fi
  rm -f "$err"
}
got=$(env -u VOCARIN_DATA_DIR bash -c 'source "$1/tools/data-dir.sh"; run_data_dir /some/checkout' _ "$src")
[ "$got" = build/data ] || fail "the default data folder is '$got'"
check my-data my-data
check ./build/../notes/data notes/data
check /some/checkout/build/x build/x
check /elsewhere/data refused
check ../outside refused
check /some/checkout refused
check /some/checkout-2/data refused
echo "cache folders: all checks passed"
