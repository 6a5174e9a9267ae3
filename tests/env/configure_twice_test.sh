#!/usr/bin/env bash
# A second configure of the default preset changes no compile command, so a
# run command after a build compiles nothing (a package check whose flags
# carry an -isystem folder once added it again on every later configure).
set -euo pipefail
src=$1
b=$(mktemp -d /tmp/configure-twice.XXXXXX)
trap 'rm -rf "$b"' EXIT
cmake -S "$src" --preset default -B "$b" >"$b/first.log" 2>&1 || { cat "$b/first.log" >&2; exit 1; }
cp "$b/compile_commands.json" "$b/first.json"
cmake -S "$src" --preset default -B "$b" >"$b/second.log" 2>&1 || { cat "$b/second.log" >&2; exit 1; }
if ! cmp -s "$b/first.json" "$b/compile_commands.json"; then
  changed=$(diff <(grep '"command"' "$b/first.json") <(grep '"command"' "$b/compile_commands.json") | grep -c '^>' || true)
  echo "FAIL: the second configure changed $changed compile commands; the first difference:" >&2
  diff <(grep '"command"' "$b/first.json" | tr ' ' '\n') <(grep '"command"' "$b/compile_commands.json" | tr ' ' '\n') |
    head -n 6 >&2 || true
  exit 1
fi
echo "configure twice: the compile commands are the same"
