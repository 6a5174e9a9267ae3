#!/usr/bin/env python3
"""The lists outside the family folders that name every family, checked
against the engine's registry.

A family plugs in with its folder and its line in engine/src/registry.cpp.
Five lists elsewhere name the families one by one, and a family missing
from one of them is simply not tested there. So every family of the
registry must have:

  loading     a row of the registry table in
              engine/tests/loading/loading_test.cpp, opening with its
              architecture name: {"<architecture>", ...
  schedulers  a row in engine/tests/devices/family_schedulers_test.cpp,
              opening with its folder name: {"<family>", ...
  fuzz        a seed in fuzz/seeds.cpp: a call of its kit file writer,
              testkit::<writer>_gguf(
  worker      a worker test in src/engine/tests/CMakeLists.txt:
              worker_real_engine_test(worker_real_engine_<family> ...)
  depth       a row in engine/tests/depth/*.cpp: a string literal "<family>"
              or "<family> <what>"

The families are the entries &<family>::kDescriptor of the registry's list;
the architecture name is the .name of the descriptor in the family's
hooks.hpp. A family folder whose descriptor the registry does not list is
reported as well. A few older families carry other names in a list; they
are the rows of WRITERS and WORKERS below, and a row naming no family of the
registry is stale and reported. Rows are found in the code only: comments
(and, for the call and the CMake line, string literals) do not count.

  check_family_lists.py [--root DIR]   check the tree; prints
      "file:line: lists: text" for each finding and exits 1 when there is any
  check_family_lists.py --self-test    a planted family without its rows
      must be found in every list, and the clean fixture must pass
"""

import argparse
import os
import re
import sys
import tempfile

# The rules check's lexer, imported without leaving its byte code in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_rules import LEXEME, split_code  # noqa: E402

# Families whose kit file writer is not tests/kit/engine/<family>_gguf.
WRITERS = {"ecapa_tdnn": "ecapa", "silero_vad": "silero"}
# Families whose worker test is not worker_real_engine_<family>.
WORKERS = {
    "whisper": "worker_real_engine",
    "silero_vad": "worker_real_engine_silero",
    "ecapa_tdnn": "worker_real_engine_ecapa",
    "qwen3_asr": "worker_real_engine_qwen3",
    "parakeet": "worker_real_engine_parakeet_diarized",
}

REGISTRY = "engine/src/registry.cpp"
LOADING = "engine/tests/loading/loading_test.cpp"
SCHEDULERS = "engine/tests/devices/family_schedulers_test.cpp"
SEEDS = "fuzz/seeds.cpp"
WORKER_LIST = "src/engine/tests/CMakeLists.txt"
DEPTH = "engine/tests/depth"


def read(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8") as f:
        return f.read()


def registry_families(root):
    """(family, line) for each &<family>::kDescriptor in the registry's code."""
    code, _ = split_code(read(root, REGISTRY))
    found = []
    for m in re.finditer(r"&\s*(?:transcribe::)?(\w+)::kDescriptor\b", code):
        found.append((m.group(1), code.count("\n", 0, m.start()) + 1))
    return found


def architecture_name(root, family):
    path = os.path.join("engine/src/arch", family, "hooks.hpp")
    if not os.path.exists(os.path.join(root, path)):
        return None
    m = re.search(r"kDescriptor\s*\{[^}]*?\.name\s*=\s*\"([^\"]+)\"", read(root, path), re.S)
    return m.group(1) if m else None


def family_folders(root):
    arch = os.path.join(root, "engine/src/arch")
    return sorted(d for d in os.listdir(arch) if os.path.exists(os.path.join(arch, d, "hooks.hpp")))


def row_openings(text):
    """The string literals that open a brace-initialised row: {"name", ..."""
    code, _ = split_code(text)  # same length as the text, comments and literals blanked
    opened = set()
    for m in LEXEME.finditer(text):
        if m.group("text") is None or not m.group(0).startswith('"'):
            continue
        before = code[:m.start()].rstrip()
        if before.endswith("{"):
            opened.add(m.group("text"))
    return opened


def cmake_code(text):
    """CMake text without its comments (a # outside a quoted argument)."""
    out = []
    for line in text.split("\n"):
        quoted = False
        kept = []
        for ch in line:
            if ch == '"':
                quoted = not quoted
            if ch == "#" and not quoted:
                break
            kept.append(ch)
        out.append("".join(kept))
    return "\n".join(out)


def lists_of(root):
    """What each list holds: the names its rows give."""
    loading = row_openings(read(root, LOADING))
    schedulers = row_openings(read(root, SCHEDULERS))
    seeds_code, _ = split_code(read(root, SEEDS))
    writers = set(re.findall(r"\btestkit::(\w+)_gguf\s*\(", seeds_code))
    workers = set(re.findall(r"^\s*worker_real_engine_test\s*\(\s*(\w+)", cmake_code(read(root, WORKER_LIST)), re.M))
    depth = set()
    folder = os.path.join(root, DEPTH)
    for name in sorted(os.listdir(folder)):
        if name.endswith((".cpp", ".hpp")):
            _, strings = split_code(read(root, os.path.join(DEPTH, name)))
            depth.update(literal for _, literal in strings)
    return loading, schedulers, writers, workers, depth


def check(root, writers_table=None, workers_table=None):
    writers_table = WRITERS if writers_table is None else writers_table
    workers_table = WORKERS if workers_table is None else workers_table
    findings = []
    families = registry_families(root)
    listed = {f for f, _ in families}
    loading, schedulers, writers, workers, depth = lists_of(root)
    for family, line in families:
        where = "%s:%d" % (REGISTRY, line)
        arch = architecture_name(root, family)
        if arch is None:
            findings.append("%s: lists: family '%s' has no descriptor with a name in engine/src/arch/%s/hooks.hpp"
                            % (where, family, family))
        elif arch not in loading:
            findings.append("%s: lists: family '%s' has no row {\"%s\", ...} in %s" % (where, family, arch, LOADING))
        if family not in schedulers:
            findings.append("%s: lists: family '%s' has no row {\"%s\", ...} in %s"
                            % (where, family, family, SCHEDULERS))
        writer = writers_table.get(family, family)
        if writer not in writers:
            findings.append("%s: lists: family '%s' has no seed testkit::%s_gguf( in %s"
                            % (where, family, writer, SEEDS))
        worker = workers_table.get(family, "worker_real_engine_" + family)
        if worker not in workers:
            findings.append("%s: lists: family '%s' has no worker_real_engine_test(%s ...) in %s"
                            % (where, family, worker, WORKER_LIST))
        if not any(s == family or s.startswith(family + " ") for s in depth):
            findings.append("%s: lists: family '%s' has no row \"%s ...\" in %s/" % (where, family, family, DEPTH))
    for family in family_folders(root):
        if family not in listed:
            findings.append("engine/src/arch/%s/hooks.hpp:1: lists: family '%s' is not in the list of %s"
                            % (family, family, REGISTRY))
    for table, what in ((writers_table, "WRITERS"), (workers_table, "WORKERS")):
        for family in sorted(table):
            if family not in listed:
                findings.append("engine/tests/rules/check_family_lists.py:1: lists: the %s row of '%s' names no "
                                "family of the registry" % (what, family))
    return findings


# A registry of two complete families ("alpha", with other names in two
# lists, and "beta") and a planted one ("planted") whose rows are missing,
# present only in comments or strings, or present under the wrong name.
FIXTURE = {
    REGISTRY: """\
#include "arch/alpha/hooks.hpp"
constexpr const transcribe_arch* kFamilies[] = {
    &alpha::kDescriptor,
    &beta::kDescriptor,
    // &ghost::kDescriptor, in a comment
    &planted::kDescriptor,
};
""",
    "engine/src/arch/alpha/hooks.hpp": 'inline constexpr transcribe_arch kDescriptor{\n    .name = "alpha_asr",\n};\n',
    "engine/src/arch/beta/hooks.hpp": 'inline constexpr transcribe_arch kDescriptor{.name = "beta", .load = &load};\n',
    "engine/src/arch/planted/hooks.hpp": 'inline constexpr transcribe_arch kDescriptor{.name = "planted_arch"};\n',
    "engine/src/arch/stray/hooks.hpp": 'inline constexpr transcribe_arch kDescriptor{.name = "stray"};\n',
    LOADING: """\
const Row rows[] = {
    {"alpha_asr", "1-4"},
    {"beta", "1"},
    {"planted", "1"},  // the folder's name, not the architecture's
    // {"planted_arch", "1"},
};
const char* text = "{\\"planted_arch\\", 1}";
""",
    SCHEDULERS: """\
std::vector<Row> rows() {
  return {
      {"alpha", [] { return alpha_gguf(); }},
      {"beta", [] { return beta_gguf(); }},
      {"planted Q8_0", [] { return planted_gguf(); }},
      /* {"planted", [] { return planted_gguf(); }}, */
  };
}
""",
    SEEDS: """\
void seeds() {
  model_seed(gguf, testkit::a_gguf(f).write(scratch / "alpha.gguf"));
  model_seed(gguf, testkit::beta_gguf(f).write(scratch / "beta.gguf"));
  // model_seed(gguf, testkit::planted_gguf(f));
  const char* s = "testkit::planted_gguf(";
}
""",
    WORKER_LIST: """\
if(VOCARIN_ENGINE)
  worker_real_engine_test(worker_real_engine_alpha_old LIBS worker_test_kit)
  worker_real_engine_test(worker_real_engine_beta LIBS worker_test_kit)
  # worker_real_engine_test(worker_real_engine_planted LIBS worker_test_kit)
  message("worker_real_engine_test(worker_real_engine_planted")
endif()
""",
    DEPTH + "/deep_test.cpp": """\
const Row rows[] = {{"alpha encoder", 1}, {"beta", 2}, {"planted_x encoder", 3}};
// "planted decoder" in a comment
""",
}
FIXTURE_WRITERS = {"alpha": "a"}
FIXTURE_WORKERS = {"alpha": "worker_real_engine_alpha_old", "gone": "worker_real_engine_gone"}

EXPECTED = [
    "engine/src/registry.cpp:6: lists: family 'planted' has no row {\"planted_arch\", ...} in " + LOADING,
    "engine/src/registry.cpp:6: lists: family 'planted' has no row {\"planted\", ...} in " + SCHEDULERS,
    "engine/src/registry.cpp:6: lists: family 'planted' has no seed testkit::planted_gguf( in " + SEEDS,
    "engine/src/registry.cpp:6: lists: family 'planted' has no worker_real_engine_test(worker_real_engine_planted"
    " ...) in " + WORKER_LIST,
    "engine/src/registry.cpp:6: lists: family 'planted' has no row \"planted ...\" in " + DEPTH + "/",
    "engine/src/arch/stray/hooks.hpp:1: lists: family 'stray' is not in the list of " + REGISTRY,
    "engine/tests/rules/check_family_lists.py:1: lists: the WORKERS row of 'gone' names no family of the registry",
]


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def self_test():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, FIXTURE)
        got = check(root, FIXTURE_WRITERS, FIXTURE_WORKERS)
        for want in EXPECTED:
            if want not in got:
                failures.append("planted finding not reported: " + want)
        for extra in got:
            if extra not in EXPECTED:
                failures.append("finding in the clean part of the fixture: " + extra)
    with tempfile.TemporaryDirectory() as root:
        clean = dict(FIXTURE)
        clean[REGISTRY] = FIXTURE[REGISTRY].replace("    &planted::kDescriptor,\n", "")
        del clean["engine/src/arch/planted/hooks.hpp"]
        del clean["engine/src/arch/stray/hooks.hpp"]
        write_tree(root, clean)
        got = check(root, FIXTURE_WRITERS, {"alpha": "worker_real_engine_alpha_old"})
        failures.extend("finding in the clean fixture: " + g for g in got)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../.."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        failures = self_test()
        for f in failures:
            print("self-test: " + f)
        if failures:
            return 1
    findings = check(os.path.abspath(args.root))
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
