#!/usr/bin/env python3
"""Lines for the summary of tools/test.sh.

  test_report.py ccache STATS_LOG
      this build's compiler-cache hits and misses, from ccache's stats log
  test_report.py npm NPM_LOG
      the page tool chain's install: npm's requests, those answered from
      its cache and those that went to the registry
  test_report.py phase JUNIT_TRY1 [JUNIT_TRY2 ...]
      one ctest phase: entries, summed time, time by label, the ten slowest
      entries and the entries that failed a try and passed a later one
"""
import sys
import xml.etree.ElementTree as ET


def ccache(path):
    """Counts the calls of ccache's stats log: a "# source" line opens a call,
    the counter lines under it say what became of it."""
    calls = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.strip()
            if line.startswith("#"):
                calls.append(set())
            elif line and calls:
                calls[-1].add(line)
    hits = sum(1 for c in calls if c & {"direct_cache_hit", "preprocessed_cache_hit"})
    misses = sum(1 for c in calls if "cache_miss" in c)
    other = len(calls) - hits - misses
    return f"{hits} hits, {misses} misses" + (f", {other} not cacheable" if other else "")


def npm(path):
    """Counts npm's "http fetch" lines (--loglevel=http): the last word names
    the cache's part, "(cache hit)" and "(cache stale)" for an answer from
    the cache alone; any other (miss, revalidated, updated, or none) asked
    the registry."""
    from_cache = to_registry = 0
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if not line.startswith("npm http fetch "):
                continue
            if line.rstrip().endswith(("(cache hit)", "(cache stale)")):
                from_cache += 1
            else:
                to_registry += 1
    return f"{from_cache + to_registry} requests: {from_cache} from the cache, {to_registry} to the registry"


def read_junit(path):
    """name -> (seconds, passed, labels) of one JUnit file of ctest."""
    out = {}
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return out
    for case in root.iter("testcase"):
        name = case.get("name", "?")
        seconds = float(case.get("time", "0") or 0)
        status = case.get("status", "run")
        failed = case.find("failure") is not None or case.find("error") is not None
        labels = []
        for prop in case.iter("property"):
            if prop.get("name") == "cmake_labels":
                labels = [x for x in prop.get("value", "").replace(";", " ").split() if x]
        if status == "fail":
            failed = True
        out[name] = (seconds, not failed, labels)
    return out


def phase(paths):
    tries = [read_junit(p) for p in paths]
    if not tries or not tries[0]:
        print("  (no JUnit results)")
        return
    first = tries[0]
    total = sum(s for s, _, _ in first.values())
    print(f"  {len(first)} entries, summed entry time {total:.0f} s")
    by_label = {}
    for s, _, labels in first.values():
        for lab in labels:
            by_label[lab] = by_label.get(lab, 0.0) + s
    if by_label:
        print("  by label: " + ", ".join(f"{k} {v:.0f} s" for k, v in sorted(by_label.items())))
    print("  slowest:")
    for name, (s, ok, _) in sorted(first.items(), key=lambda kv: -kv[1][0])[:10]:
        print(f"    {s:7.1f} s  {name}{'' if ok else '  (failed)'}")
    failed_first = [n for n, (_, ok, _) in first.items() if not ok]
    retried, still = [], []
    for name in failed_first:
        passed_later = next((i + 2 for i, t in enumerate(tries[1:]) if name in t and t[name][1]), None)
        (retried if passed_later else still).append((name, passed_later))
    if len(tries) > 1 or failed_first:
        if retried:
            for name, at in retried:
                print(f"  retried: {name} (passed on try {at})")
        else:
            print("  retried: none passed on a retry")
        for name, _ in still:
            print(f"  failed: {name}")
    else:
        print("  retried: none")


def main(argv):
    if len(argv) >= 3 and argv[1] == "ccache":
        print(ccache(argv[2]))
    elif len(argv) >= 3 and argv[1] == "npm":
        print(npm(argv[2]))
    elif len(argv) >= 3 and argv[1] == "phase":
        phase(argv[2:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
