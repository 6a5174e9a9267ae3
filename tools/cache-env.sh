# Sourced by the scripts that build inside the root: points the compiler and
# npm caches at the shared cache folder when there is one (VOCARIN_CACHE, set
# by tools/inroot.sh), else at the clone's build folder as before.
#   cache_env_setup   exports CCACHE_DIR, CCACHE_MAXSIZE, npm_config_cache
#                     and VOCARIN_CACHE_NOTE (one line for the summary)
cache_env_setup() {
  if [ -n "${VOCARIN_CACHE:-}" ] && mkdir -p "$VOCARIN_CACHE/ccache" "$VOCARIN_CACHE/npm" 2>/dev/null &&
     [ -w "$VOCARIN_CACHE/ccache" ] && [ -w "$VOCARIN_CACHE/npm" ]; then
    export CCACHE_DIR=$VOCARIN_CACHE/ccache
    export npm_config_cache=$VOCARIN_CACHE/npm
    VOCARIN_CACHE_NOTE="caches in $VOCARIN_CACHE"
  else
    unset VOCARIN_CACHE
    export CCACHE_DIR=$PWD/build/.ccache
    export npm_config_cache=$PWD/build/.npm
    VOCARIN_CACHE_NOTE="no shared cache folder: caches in the clone's build folder"
  fi
  # The default build's objects are about 2.6 GB before compression.
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
}
