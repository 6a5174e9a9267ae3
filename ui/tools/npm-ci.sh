#!/bin/sh
# Installs the page's tool chain from the lock file:  npm-ci.sh LOG [NPM]
# Every package is taken from npm's cache when it is there (--prefer-offline:
# a cached entry is used as it is, without asking the registry again), so a
# warm cache folder makes the install go without the network. npm's request
# lines go to LOG, from which the test command's summary counts what came
# from the cache and what went to the registry; a failed install shows them.
set -u
log=$1 npm=${2:-npm}
if "$npm" ci --prefer-offline --no-audit --no-fund --loglevel=http 2>"$log"; then
  exit 0
else
  rc=$?
  cat "$log" >&2
  exit "$rc"
fi
