#!/usr/bin/env bash
# Keeps and compares what the engine's dump entries write, for changes that
# must leave every tap as it was (a refactor of the loaders, a kit moved):
#   tools/compare_dumps.sh save OUT [PRESET]  runs every ctest entry that sets
#                                             TRANSCRIBE_DUMP_DIR (through
#                                             tools/test.sh, services up), then
#                                             copies each entry's folder into
#                                             OUT under its path in the
#                                             preset's build folder
#   tools/compare_dumps.sh compare A B        the files that differ between two
#                                             saved sets or stand in one only;
#                                             fails when there is any
# Save twice before a change: a tap that differs between those two runs is
# unstable, and its difference after the change says nothing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)
usage() {
  echo "usage: tools/compare_dumps.sh save OUT [PRESET] | tools/compare_dumps.sh compare A B" >&2
  exit 2
}

case "${1:-}" in
  save)
    [ $# -ge 2 ] && [ $# -le 3 ] || usage
    out=$2 preset=${3:-default}
    cd "$src"
    "$here/inroot.sh" cmake --preset "$preset" >/dev/null
    # name<TAB>folder of every entry with a dump folder; the folder as the
    # root sees it (the checkout is mounted elsewhere there).
    listing=$("$here/inroot.sh" bash -c "ctest --preset $preset -N --show-only=json-v1; echo; pwd" |
      python3 -c '
import json, sys
text = sys.stdin.read().rstrip().rsplit("\n", 1)
tests, inside = json.loads(text[0])["tests"], text[1].strip()
for t in tests:
    for p in t.get("properties", []):
        if p["name"] != "ENVIRONMENT":
            continue
        for kv in p["value"]:
            if kv.startswith("TRANSCRIBE_DUMP_DIR=") and len(kv) > len("TRANSCRIBE_DUMP_DIR="):
                print(t["name"] + "\t" + inside + "\t" + kv.split("=", 1)[1])')
    [ -n "$listing" ] || { echo "tools/compare_dumps.sh: no entry sets TRANSCRIBE_DUMP_DIR" >&2; exit 1; }
    regex=$(cut -f1 <<<"$listing" | sed 's/[][\\.^$*+?(){}|]/\\&/g' | paste -sd'|')
    "$here/test.sh" --preset "$preset" -R "^($regex)\$"
    mkdir -p "$out"
    # A folder is kept under its path in the build folder; an entry whose
    # runs had no tap to write leaves none, and then none is kept.
    while IFS=$'\t' read -r name inside folder; do
      rel=${folder#"$inside"/build/"$preset"/}
      rm -rf "${out:?}/$rel"
      if [ ! -d "$src/build/$preset/$rel" ]; then
        echo "$name left no folder"
        continue
      fi
      mkdir -p "$out/$(dirname "$rel")"
      cp -a "$src/build/$preset/$rel" "$out/$rel"
    done <<<"$listing"
    echo "saved the folders of $(wc -l <<<"$listing") entries in $out"
    ;;
  compare)
    [ $# -eq 3 ] || usage
    diff -rq "$2" "$3" && echo "the same files with the same bytes"
    ;;
  *) usage ;;
esac
