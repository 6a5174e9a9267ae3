#!/usr/bin/env bash
# Makes (when missing) and prints the cache folder that outlives a clone:
# "cache" beside the build roots (VOCARIN_ROOT_CACHE, default
# /var/cache/vocarin). It holds
#   ccache/              the compiler cache (capped in tools/cache-env.sh)
#   npm/                 npm's download cache
#   mesa-shader-cache/   lavapipe's compiled shaders
#   ctest-cost/<preset>  ctest's cost data, so the longest entries start first
#   fuzz-corpus/<target> the corpora of fuzzing campaigns
# Concurrent clones share it: ccache, npm and Mesa take concurrent users.
# Exits 1, printing nothing, when the folder cannot be made or written (a
# full disk, a read-only cache): callers then use the clone's own folders.
set -u
dir=${VOCARIN_ROOT_CACHE:-/var/cache/vocarin}/cache
mkdir -p "$dir" 2>/dev/null || exit 1
probe="$dir/.write-probe.$$"
if ! { : >"$probe"; } 2>/dev/null; then exit 1; fi
rm -f "$probe"
( cd "$dir" && pwd )
