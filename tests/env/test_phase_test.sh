#!/usr/bin/env bash
# The test command's ctest phase: an entry that fails its first try and
# passes its second is named as retried and counted as passed; one that
# never passes fails the phase and is named as failed. Also the phase's
# JUnit file and its slowest-entry lines, and the check that a run leaves
# no mount under the build root.
set -euo pipefail
tools=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/summary" ] && cat "$work/summary" >&2; exit 1; }

# project NAME FLAKY_ONLY: a small ctest project with a flaky entry (fails
# once, keyed by a marker file) and, unless FLAKY_ONLY, a broken one.
project() {
  local dir=$work/$1
  mkdir -p "$dir"
  cat >"$dir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(retry NONE)
enable_testing()
add_test(NAME steady COMMAND true)
add_test(NAME flaky COMMAND sh -c "if [ -f '$dir/marker' ]; then exit 0; fi; touch '$dir/marker'; exit 1")
CMAKE
  [ "$2" = 1 ] || echo 'add_test(NAME broken COMMAND false)' >>"$dir/CMakeLists.txt"
  cat >"$dir/CMakePresets.json" <<'JSON'
{ "version": 6,
  "configurePresets": [{ "name": "p", "generator": "Ninja", "binaryDir": "${sourceDir}/build/p" }],
  "testPresets": [{ "name": "p", "configurePreset": "p" }] }
JSON
  (cd "$dir" && cmake --preset p >/dev/null)
}

here=$tools
unset VOCARIN_CACHE

project ok 1
summary_file=$work/summary
: >"$summary_file"
source "$tools/test-lib.sh"
(cd "$work/ok" && ctest_phase audio p 3 -j 1 >/dev/null 2>&1) || fail "a retried pass failed the phase"
grep -q "retried: flaky (passed on try 2)" "$summary_file" || fail "the retried entry is not named"
grep -q "2 entries" "$summary_file" || fail "the entry count is missing"
grep -q "slowest:" "$summary_file" || fail "no slowest entries"
[ -f "$work/ok/build/p/test-results/audio.1.xml" ] || fail "no JUnit file of the first try"
grep -q 'name="flaky"' "$work/ok/build/p/test-results/audio.1.xml" || fail "the JUnit file lacks the entry"

project bad 0
: >"$summary_file"
if (cd "$work/bad" && ctest_phase audio p 3 -j 1 >/dev/null 2>&1); then
  fail "an entry failing every try passed the phase"
fi
grep -q "retried: flaky (passed on try 2)" "$summary_file" || fail "the retried entry is not named beside a failure"
grep -q "failed: broken" "$summary_file" || fail "the failing entry is not named"
grep -q "ctest audio .*FAILED" "$summary_file" || fail "the phase line does not say FAILED"

# One try only: nothing is run again.
project once 1
: >"$summary_file"
if (cd "$work/once" && ctest_phase main p 1 -j 1 >/dev/null 2>&1); then
  fail "a single-try phase retried"
fi
grep -q "failed: flaky" "$summary_file" || fail "the single-try failure is not named"
# Mounts left under the root after a run: none passes, any fails and is named;
# a path that merely shares the root's prefix is not under it.
printf '%s\n' '22 1 8:1 / / rw - ext4 /dev/vda rw' \
  '90 22 0:5 / /var/cache/r-1x rw - tmpfs tmpfs rw' >"$work/mounts-clean"
: >"$summary_file"
check_mounts_left /var/cache/r-1 "$work/mounts-clean" || fail "a clean mount table was reported"
grep -q "mounts left *none" "$summary_file" || fail "a clean mount table is not reported as none"
printf '%s\n' '91 22 0:6 / /var/cache/r-1/vocarin/src rw - ext4 /dev/vda rw' \
  '92 22 0:7 / /var/cache/r-1/tmp rw - tmpfs tmpfs rw' >>"$work/mounts-clean"
: >"$summary_file"
if check_mounts_left /var/cache/r-1 "$work/mounts-clean"; then fail "mounts left under the root passed"; fi
grep -q "mounts left *2 under /var/cache/r-1" "$summary_file" || fail "the count of mounts left is not given"
grep -q "/var/cache/r-1/vocarin/src" "$summary_file" || fail "a mount left is not named"
# The npm line: answers from the cache (hit, stale) apart from requests that
# went to the registry; a build that did not install says so.
mkdir -p "$work/npm/build/p/ui"
printf '%s\n' 'npm http fetch GET 200 https://registry.example/a 5ms (cache hit)' \
  'npm http fetch GET 200 https://registry.example/b/-/b-1.tgz 9ms (cache stale)' \
  'npm WARN deprecated c@1: no longer kept' \
  'npm http fetch GET 200 https://registry.example/c 300ms (cache miss)' \
  'npm http fetch GET 304 https://registry.example/d 120ms (cache revalidated)' \
  'npm http fetch GET 200 https://registry.example/e 80ms' >"$work/npm/build/p/ui/npm-ci.log"
: >"$summary_file"
(cd "$work/npm" && npm_summary p)
grep -q "npm ci (p): 5 requests: 2 from the cache, 3 to the registry" "$summary_file" || fail "the npm requests are miscounted"
rm "$work/npm/build/p/ui/npm-ci.log"
: >"$summary_file"
(cd "$work/npm" && npm_summary p)
grep -q "npm ci (p): not run" "$summary_file" || fail "an install that did not run is not named"
echo "test phase: all checks passed"
