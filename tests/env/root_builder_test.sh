#!/usr/bin/env bash
# The root builder reuses a finished root, builds a new one for a changed
# package list, never reuses an interrupted build, and keeps at most four.
set -euo pipefail
builder_script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export VOCARIN_ROOT_CACHE=$work/cache
export VOCARIN_PACKAGES=$work/packages.txt
export VOCARIN_ROOT_BUILDER=$work/fake-builder
calls=$work/calls

# A stand-in for mmdebstrap: fills the folder, or stops half-way when asked.
cat >"$VOCARIN_ROOT_BUILDER" <<'FAKE'
#!/usr/bin/env bash
echo call >>"$(dirname "$0")/calls"
dir=$1; shift
mkdir -p "$dir/usr"
printf '%s\n' "$@" >"$(dirname "$0")/last-packages"
[ -f "$(dirname "$0")/interrupt" ] && exit 1
touch "$dir/usr/done"
FAKE
chmod +x "$VOCARIN_ROOT_BUILDER"

fail() { echo "FAIL: $*" >&2; exit 1; }
ncalls() { [ -f "$calls" ] && wc -l <"$calls" || echo 0; }

printf 'g++\ncmake # the build tool\n\n' >"$VOCARIN_PACKAGES"
r1=$(bash "$builder_script")
[ -d "$r1" ] && [ -f "$r1/.vocarin-root-complete" ] || fail "first root not complete: $r1"
[ "$(cat "$work/last-packages")" = "$(printf 'g++\ncmake')" ] || fail "package list not read"
[ "$(ncalls)" = 1 ] || fail "builder not called once"

r1b=$(bash "$builder_script")
[ "$r1b" = "$r1" ] || fail "unchanged list gave another root"
[ "$(ncalls)" = 1 ] || fail "a finished root was built again"

printf 'g++\ncmake\nninja-build\n' >"$VOCARIN_PACKAGES"
touch "$work/interrupt"
if bash "$builder_script" >/dev/null 2>&1; then fail "an interrupted build reported success"; fi
r2_expected="$VOCARIN_ROOT_CACHE/root-$(printf 'g++\ncmake\nninja-build\nsuite=trixie\n' | sha256sum | cut -c1-12)"
[ ! -e "$r2_expected" ] || fail "an interrupted build left a root that looks finished"
rm "$work/interrupt"
r2=$(bash "$builder_script")
[ "$r2" = "$r2_expected" ] || fail "changed list gave $r2, expected $r2_expected"
[ "$r2" != "$r1" ] || fail "changed list reused the old root"
[ -f "$r2/.vocarin-root-complete" ] || fail "rebuilt root not complete"
ls "$VOCARIN_ROOT_CACHE" | grep -q partial && fail "half-built folder left behind"

# Three older roots are kept beside the current one, the oldest goes.
printf 'g++\n' >"$VOCARIN_PACKAGES"
r3=$(bash "$builder_script")
printf 'cmake\n' >"$VOCARIN_PACKAGES"
r4=$(bash "$builder_script")
[ -d "$r1" ] && [ -d "$r2" ] && [ -d "$r3" ] && [ -d "$r4" ] || fail "a root of the last four missing"
printf 'ninja-build\n' >"$VOCARIN_PACKAGES"
r5=$(bash "$builder_script")
[ -d "$r5" ] && [ -d "$r4" ] && [ -d "$r3" ] && [ -d "$r2" ] || fail "current or a newer older root missing"
[ ! -e "$r1" ] || fail "more than four roots kept"
echo "root builder: all checks passed"
