#!/usr/bin/env bash
# Builds (or reuses) the Debian 13 build root and prints its path.
#
# The root is named after a hash of the package list, so a changed list gives
# a new root. It is built in a temporary folder and renamed into place only
# once complete, so an interrupted build never looks finished. At most the
# current root and the three newest older ones are kept: clones with other
# package lists share the cache, and a root in use by one of them must not
# vanish because another built its own.
#
# Environment:
#   VOCARIN_ROOT_CACHE  folder holding the roots (default /var/cache/vocarin)
#   VOCARIN_PACKAGES    package list (default tools/packages.txt)
#   VOCARIN_ROOT_SUITE  Debian suite (default trixie)
#   VOCARIN_ROOT_BUILDER  command that fills a folder instead of mmdebstrap
#                       (called as BUILDER FOLDER PACKAGES...; used by tests)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${VOCARIN_ROOT_CACHE:-/var/cache/vocarin}
list=${VOCARIN_PACKAGES:-$here/packages.txt}
suite=${VOCARIN_ROOT_SUITE:-trixie}

log() { printf 'root: %s\n' "$*" >&2; }

packages() { sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$'; }

root_hash() {
  { packages; echo "suite=$suite"; } | sha256sum | cut -c1-12
}

# The Debian archive address comes from the host's own apt sources, so the
# repository never names a registry host.
archive_url() {
  local f url
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822: a stanza whose Suites name a plain Debian suite (not security).
    url=$(awk '
      BEGIN { RS=""; FS="\n" }
      {
        u=""; s=""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { u = $i; sub(/^URIs:[ \t]*/, "", u); sub(/[ \t].*/, "", u) }
          if ($i ~ /^Suites:/) { s = $i }
        }
        if (u != "" && s ~ /(bookworm|trixie|bullseye)([ \t]|$)/ && u !~ /security/) { print u; exit }
      }' "$f")
    if [ -n "$url" ]; then echo "$url"; return; fi
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    url=$(awk '$1 == "deb" && $0 !~ /security/ && $3 ~ /^(bookworm|trixie|bullseye)$/ {
             for (i = 2; i <= NF; i++) if ($i !~ /^\[/) { print $i; exit } }' "$f")
    if [ -n "$url" ]; then echo "$url"; return; fi
  done
  return 1
}

ensure_mmdebstrap() {
  command -v mmdebstrap >/dev/null 2>&1 && return
  log "installing mmdebstrap on the host"
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap >&2
}

prune() {
  local keep=$1 old
  # Half-built roots of earlier, interrupted runs.
  for old in "$cache"/root-*.partial.*; do
    [ -e "$old" ] || continue
    log "removing interrupted build $old"
    rm -rf --one-file-system "$old"
  done
  # Keep the current root and the three newest older ones.
  { ls -1dt "$cache"/root-* 2>/dev/null || true; } | { grep -v -e '\.partial\.' -e "^$keep\$" || true; } |
    tail -n +4 | while read -r old; do
      log "removing old root $old"
      rm -rf --one-file-system "$old"
    done
}

main() {
  local hash root tmp url
  hash=$(root_hash)
  root="$cache/root-$hash"
  if [ -f "$root/.vocarin-root-complete" ]; then
    echo "$root"
    return
  fi
  # --existing: only a root that is already complete (no build, no root).
  [ "${1:-}" != --existing ] || exit 1
  mkdir -p "$cache"
  # One builder at a time.
  exec 9>"$cache/.lock"
  flock 9
  if [ -f "$root/.vocarin-root-complete" ]; then
    echo "$root"
    return
  fi
  prune "$root"
  [ -e "$root" ] && rm -rf --one-file-system "$root"
  tmp="$root.partial.$$"
  if [ -n "${VOCARIN_ROOT_BUILDER:-}" ]; then
    # shellcheck disable=SC2046
    $VOCARIN_ROOT_BUILDER "$tmp" $(packages) >&2
  else
    ensure_mmdebstrap
    url=$(archive_url) || { log "no Debian archive found in the host's apt sources"; exit 1; }
    log "building $root from $url ($suite, $suite-backports); this takes a few minutes"
    local include
    include=$(packages | paste -sd, -)
    mmdebstrap --variant=apt --mode=root --quiet \
      --aptopt='APT::Install-Recommends "false"' \
      --include="$include" \
      "$suite" "$tmp" \
      "deb $url $suite main" "deb $url $suite-backports main" >&2
  fi
  touch "$tmp/.vocarin-root-complete"
  mv "$tmp" "$root"
  log "root ready: $root"
  echo "$root"
}

main "$@"
