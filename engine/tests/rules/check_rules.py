#!/usr/bin/env python3
"""The engine's model-file rules, checked over the family folders.

Model files are outside input, and ggml asserts rather than fails when a
graph or context is too small or a convolution takes the wrong form. So the
family folders (engine/src/arch/<family>/, outside tests/) keep to three
rules, and this check is how they stay kept:

  1. no ggml_init(, ggml_new_graph_custom(, ggml_new_graph( or
     new_compute_ctx_mb( call: contexts and graphs come from the engine's
     sizing step (graph_helpers.hpp, batch.hpp), sized from the model;
  2. no ggml_conv_*( or ggml_im2col*( call: convolutions go through the
     engine's helpers, which choose the form by the kernel's type;
  3. a folder whose sources read a layer count (a key such as
     "encoder.n_layers", "block_count", "encoder.n_blocks") calls
     check_graph_depths( at load, and none calls graph_within_ceiling(
     itself;
  4. a family's files, its tests/ included, include only the engine core
     (engine/src/*.hpp, engine/include/), the block folders
     (engine/src/conformer/, causal_lm/, ...), their own folder, and the
     folders of the families that the "Shared blocks" table of
     engine/src/arch/README.md lists as their providers; tests may also
     include the test kits (tests/kit/) and, along a listed edge, the
     provider's test helpers. A row that no include uses is stale and is
     reported too, so the table stays the map of what the code does.

Calls are found in the code only: comments, string and character literals
do not count. Layer-count keys are found in string literals only. Includes
are resolved as the compiler does: the including file's folder first, then
engine/src, engine/include and tests/.

  check_rules.py [--root DIR] [--family NAME ...]   check the tree (every
      family folder, or the named ones); prints "file:line: rule: text"
      for each finding and exits 1 when there is any
  check_rules.py --self-test                        the planted violations
      below must each be found, and the clean fixtures must pass
"""

import argparse
import os
import re
import sys
import tempfile

# Exceptions: (path below engine/src/arch, call, reason). Keep it empty
# unless a call truly cannot go through the helpers.
ALLOWED = []

CONTEXT_CALLS = ("ggml_init", "ggml_new_graph_custom", "ggml_new_graph", "new_compute_ctx_mb")
CALL = re.compile(r"(?<![\w.>:])(?:::)?(ggml_init|ggml_new_graph_custom|ggml_new_graph|new_compute_ctx_mb|"
                  r"ggml_conv_\w+|ggml_im2col\w*|graph_within_ceiling|check_graph_depths)\s*\(")
# A key's last dotted part that names a count of layers or blocks.
LAYER_KEY = re.compile(r"^[A-Za-z0-9_]+(\.[A-Za-z0-9_]+)*$")
LAYER_WORD = re.compile(r"layers|n_layer|block_count|blocks")
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".inc")


# Comments and literals, leftmost first; a quote between two word characters
# is a digit separator (1'000), not a character literal.
LEXEME = re.compile(r"""//[^\n]*|/\*.*?(?:\*/|\Z)|(?<![\w])R"(?P<delim>[^()\\\s]{0,16})\((?P<raw>.*?)\)(?P=delim)"|"""
                    r""""(?P<text>(?:\\.|[^"\\\n])*)"?|(?<![\w])'(?:\\.|[^'\\\n])*'?|'(?!\w)(?:\\.|[^'\\\n])*'?""",
                    re.S)


def split_code(text):
    """The code with comments and literals blanked (lines kept), and the
    string literals with their line numbers."""
    code = []
    strings = []
    at = 0
    for m in LEXEME.finditer(text):
        code.append(text[at:m.start()])
        lexeme = m.group(0)
        literal = m.group("raw") if m.group("raw") is not None else m.group("text")
        if literal is not None:
            strings.append((text.count("\n", 0, m.start()) + 1, literal))
        code.append(re.sub(r"[^\n]", " ", lexeme))
        at = m.end()
    code.append(text[at:])
    return "".join(code), strings


def is_layer_key(literal):
    if not LAYER_KEY.match(literal):
        return False
    return LAYER_WORD.search(literal.rsplit(".", 1)[-1]) is not None


def family_sources(folder):
    for base, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d != "tests")
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(base, name)


INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
DIRECTIVE = re.compile(r"^[ \t]*#[ \t]*include\b")
TABLE_ROW = re.compile(r"^\|\s*`([a-z0-9_]+)`\s*\|\s*`([a-z0-9_]+)`\s*\|")


def read_shared_blocks(arch):
    """The (user, provider) rows of the "Shared blocks" table in the
    family guide, with their line numbers."""
    guide = os.path.join(arch, "README.md")
    if not os.path.isfile(guide):
        raise SystemExit("check_rules.py: no family guide %s" % guide)
    rows = {}
    in_section = False
    with open(guide, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("## "):
                in_section = line.strip() == "## Shared blocks"
                continue
            m = TABLE_ROW.match(line) if in_section else None
            if m:
                rows.setdefault((m.group(1), m.group(2)), number)
    return rows


def all_sources(folder):
    for base, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(base, name)


def resolve_include(root, path, name):
    """The file an include names, searched as the compiler does; None when
    nothing of that name exists."""
    for base in (os.path.dirname(path), os.path.join(root, "engine", "src"), os.path.join(root, "engine", "include"),
                 os.path.join(root, "tests")):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return candidate
    return None


def check_includes(root, family, edges, used):
    """Findings of rule 4 over one family folder, its tests included; adds
    the table rows it relies on to `used`."""
    arch = os.path.join(root, "engine", "src", "arch")
    src = os.path.join(root, "engine", "src")
    kits = os.path.join(root, "tests", "kit")
    findings = []
    for path in all_sources(os.path.join(arch, family)):
        in_tests = "tests" in os.path.relpath(path, os.path.join(arch, family)).split(os.sep)[:-1]
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        code_lines = split_code(text)[0].split("\n")
        for m in INCLUDE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            if not DIRECTIVE.match(code_lines[line - 1]):
                continue  # inside a comment
            name = m.group(1)
            target = resolve_include(root, path, name)
            if target is None:
                # Not in the tree (a generated or misspelt header): judged by its name alone.
                parts = name.split("/")
                if len(parts) < 3 or parts[0] != "arch":
                    continue
                target = os.path.join(arch, *parts)
            rel = os.path.relpath(target, arch).split(os.sep)
            if rel[0] != os.pardir:
                provider = rel[0]
                if len(rel) < 2 or provider == family:
                    continue
                if (family, provider) not in edges:
                    findings.append((path, line, "include", '"%s" reaches into the %s family: not on the shared-blocks '
                                     "table of arch/README.md" % (name, provider)))
                elif "tests" in rel[1:-1] and not in_tests:
                    findings.append((path, line, "include", '"%s" is a test helper of %s, included outside tests/'
                                     % (name, provider)))
                else:
                    used.add((family, provider))
                continue
            if os.path.commonpath([target, kits]) == kits:
                if not in_tests:
                    findings.append((path, line, "include", '"%s" is a test kit, included outside tests/' % name))
                continue
            inside = (os.path.commonpath([target, src]) == src
                      or os.path.commonpath([target, os.path.join(root, "engine", "include")])
                      == os.path.join(root, "engine", "include"))
            if not inside:
                findings.append((path, line, "include", '"%s" is outside the engine' % name))
    return findings


def check_family(arch, family):
    """Findings (path, line, rule, text) of one family folder."""
    folder = os.path.join(arch, family)
    findings = []
    layer_key = None
    ceiling_step = False
    for path in family_sources(folder):
        rel = os.path.relpath(path, arch)
        with open(path, encoding="utf-8", errors="replace") as f:
            code, strings = split_code(f.read())
        for m in CALL.finditer(code):
            call = m.group(1)
            line = code.count("\n", 0, m.start()) + 1
            if call == "check_graph_depths":
                ceiling_step = True
                continue
            if any(a[0] == rel and a[1] == call for a in ALLOWED):
                continue
            if call in CONTEXT_CALLS:
                findings.append((path, line, "sizing", call + "( outside the sizing step (graph_helpers.hpp, "
                                 "batch.hpp): size the context or graph from a budget"))
            elif call == "graph_within_ceiling":
                findings.append((path, line, "ceiling", "graph_within_ceiling( called directly: use "
                                 "check_graph_depths( at load"))
            else:
                findings.append((path, line, "convolution", call + "( called directly: use the engine's "
                                 "convolution helpers (conv1d_im2col, conv2d, conformer/)"))
        for line, literal in strings:
            if layer_key is None and is_layer_key(literal):
                layer_key = (path, line, literal)
    if layer_key is not None and not ceiling_step:
        path, line, literal = layer_key
        findings.append((path, line, "ceiling", 'reads "%s" but never calls check_graph_depths( at load' % literal))
    return findings


def check_tree(root, families):
    arch = os.path.join(root, "engine", "src", "arch")
    if not os.path.isdir(arch):
        raise SystemExit("check_rules.py: no family folders in %s" % arch)
    present = sorted(d for d in os.listdir(arch) if os.path.isdir(os.path.join(arch, d)))
    for name in families:
        if name not in present:
            raise SystemExit("check_rules.py: no family folder %s in %s" % (name, arch))
    edges = read_shared_blocks(arch)
    guide = os.path.join(arch, "README.md")
    findings = []
    for (user, provider), line in sorted(edges.items(), key=lambda e: e[1]):
        for name in (user, provider):
            if name not in present:
                findings.append((guide, line, "include", "the shared-blocks table names %s, which is no family folder"
                                 % name))
    used = set()
    for family in families or present:
        findings.extend(check_family(arch, family))
        findings.extend(check_includes(root, family, edges, used))
    if not families:
        for (user, provider), line in sorted(edges.items(), key=lambda e: e[1]):
            if (user, provider) not in used and user in present and provider in present:
                findings.append((guide, line, "include", "%s -> %s is on the shared-blocks table but no file of %s "
                                 "includes %s: drop the row" % (user, provider, user, provider)))
    return findings


# --- planted violations --------------------------------------------------------
# Each fixture is a family folder of one or more files; `expect` lists the
# (file, line, rule) findings the check must give, and nothing else.

FIXTURES = [
    {
        "name": "clean",
        "files": {
            "load.cpp": """\
// ggml_init( and ggml_conv_2d( in a comment do not count, nor graph_within_ceiling(.
/* nor ggml_new_graph_custom(ctx, 8, false)
   across lines */
static const char* kMsg = "ggml_init(%zu) failed; ggml_im2col(";
static const char* kRaw = R"x(ggml_conv_1d(ctx) "quoted")x";
int n = 1'000;
ggml_init_params params{0, nullptr, true};
int read(KeyReader& r) { r.i32("encoder.n_layers", n); return check_graph_depths("clean", {{n, 64}}); }
""",
            "tests/loading_test.cpp": "void t() { ggml_init(p); ggml_conv_2d(c, k, x, 1, 1, 0, 0, 1, 1); }\n",
        },
        "expect": [],
    },
    {
        "name": "contexts",
        "files": {
            "run.cpp": """\
void run() {
  ggml_context* ctx = ggml_init(params);
  ggml_cgraph* g = ggml_new_graph_custom(ctx, 4096, false);
  ggml_cgraph* h = ::ggml_new_graph (ctx);
  new_compute_ctx_mb(s, 64);
  new_compute_ctx(s, budget, "fine");
}
""",
        },
        "expect": [("run.cpp", 2, "sizing"), ("run.cpp", 3, "sizing"), ("run.cpp", 4, "sizing"),
                   ("run.cpp", 5, "sizing")],
    },
    {
        "name": "convolutions",
        "files": {
            "encoder.hpp": """\
inline ggml_tensor* stem(ggml_context* c, ggml_tensor* k, ggml_tensor* x) {
  x = ggml_conv_1d(c, k, x, 1, 1, 1);
  x = ggml_conv_2d_dw(c, k, x, 1, 1, 0, 0, 1, 1);
  return ggml_im2col(c, k, x, 1, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);
}
""",
        },
        "expect": [("encoder.hpp", 2, "convolution"), ("encoder.hpp", 3, "convolution"),
                   ("encoder.hpp", 4, "convolution")],
    },
    {
        "name": "no_ceiling",
        "files": {
            "load.cpp": """\
// Reads its depth but never checks it.
void keys(KeyReader& r) {
  r.u32("stt.family.encoder.block_count", blocks);
}
""",
            "run.cpp": "void run() { const char* s = \"enc.blocks.%d.weight\"; }\n",
        },
        "expect": [("load.cpp", 3, "ceiling")],
    },
    {
        "name": "direct_ceiling",
        "files": {
            "load.cpp": """\
void keys(KeyReader& r) {
  r.u32("decoder.n_layers", n);
  if (!graph_within_ceiling("f", n, nodes(n))) return;
}
""",
        },
        "expect": [("load.cpp", 3, "ceiling"), ("load.cpp", 2, "ceiling")],
    },
    {
        # Layer keys spelled only as tensor names or messages read no count.
        "name": "no_depth",
        "files": {
            "load.cpp": """\
const char* kTensor = "enc.blocks.";
const char* kMessage = "%d layers need more tensors";
const char* kSeconds = "segmenter.scan_block_seconds";
""",
        },
        "expect": [],
    },
    # The include rule over a small tree: "user" may use "provider" (a row
    # of the guide below), not "intruder".
    {
        "name": "provider",
        "files": {"blocks.hpp": "int shared();\n", "tests/helper.hpp": "int helper();\n"},
        "expect": [],
    },
    {
        "name": "intruder",
        "files": {"x.hpp": "int x();\n"},
        "expect": [],
    },
    {
        "name": "lonely",
        "files": {"run.cpp": '#include "log.hpp"\n'},
        "expect": [],
    },
    {
        "name": "user",
        "files": {
            "own.hpp": "#pragma once\n",
            "load.cpp": """\
#include "arch/provider/blocks.hpp"
#include "log.hpp"
#include "conformer/conformer.hpp"
#include "transcribe.h"
#include "own.hpp"
// #include "arch/intruder/x.hpp" in a comment does not count
#include "arch/intruder/x.hpp"
#include "../intruder/x.hpp"
#include "kit/engine/k.hpp"
#include "arch/provider/tests/helper.hpp"
#include "arch/ghost/gone.hpp"
  #  include "arch/intruder/x.hpp"
static const char* kText = "#include \\"arch/intruder/x.hpp\\"";
/* an include left in a block comment:
#include "arch/intruder/x.hpp"
*/
""",
            "tests/load_test.cpp": """\
#include "kit/engine/k.hpp"
#include "arch/provider/tests/helper.hpp"
#include "arch/intruder/x.hpp"
#include "../own.hpp"
#include "arch/user/own.hpp"
""",
        },
        "expect": [("load.cpp", 7, "include"), ("load.cpp", 8, "include"), ("load.cpp", 9, "include"),
                   ("load.cpp", 10, "include"), ("load.cpp", 11, "include"), ("load.cpp", 12, "include"),
                   ("tests/load_test.cpp", 3, "include")],
    },
]

# Files outside the family folders that the fixtures above rely on, and the
# findings the whole tree adds: a stale row and a row naming no folder.
ROOT_FILES = {
    "engine/src/arch/README.md": """\
# Model families

| `intruder` | `provider` | outside the section: not a row |

## Shared blocks

| user | provider | what it uses | under which names |
|---|---|---|---|
| `user` | `provider` | the blocks | `shared` |
| `lonely` | `provider` | nothing any more | `shared` |
| `user` | `nowhere` | a folder that went | `gone` |

## Next section

| `user` | `intruder` | after the section: not a row |
""",
    "engine/src/log.hpp": "#pragma once\n",
    "engine/src/conformer/conformer.hpp": "#pragma once\n",
    "engine/include/transcribe.h": "#pragma once\n",
    "tests/kit/engine/k.hpp": "#pragma once\n",
}
TREE_EXPECT = [("README.md", 10, "include"), ("README.md", 11, "include")]


def self_test():
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        arch = os.path.join(root, "engine", "src", "arch")
        files = dict(ROOT_FILES)
        for fixture in FIXTURES:
            for rel, text in fixture["files"].items():
                files["engine/src/arch/%s/%s" % (fixture["name"], rel)] = text
        for rel, text in files.items():
            path = os.path.join(root, *rel.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        edges = read_shared_blocks(arch)
        for fixture in FIXTURES:
            folder = os.path.join(arch, fixture["name"])
            found = check_family(arch, fixture["name"]) + check_includes(root, fixture["name"], edges, set())
            got = [(os.path.relpath(p, folder), line, rule) for p, line, rule, _ in found]
            if sorted(got) != sorted(fixture["expect"]):
                print("self-test %s: expected %s, got %s" % (fixture["name"], sorted(fixture["expect"]), sorted(got)))
                failures += 1
        everything = check_tree(root, [])
        tree = sorted((os.path.relpath(p, arch), line, rule) for p, line, rule, _ in everything
                      if os.path.dirname(p) == arch)
        if tree != TREE_EXPECT:
            print("self-test: the guide's table gave %s, expected %s" % (tree, TREE_EXPECT))
            failures += 1
        if len(everything) - len(tree) != sum(len(f["expect"]) for f in FIXTURES):
            print("self-test: the whole tree gave %d findings" % len(everything))
            failures += 1
    if failures == 0:
        print("self-test: %d planted fixtures found as expected" % len(FIXTURES))
    return failures == 0


def main():
    parser = argparse.ArgumentParser(description="Checks the engine's model-file rules over its family folders.")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
    parser.add_argument("--family", action="append", default=[], help="check only this family folder (repeatable)")
    parser.add_argument("--self-test", action="store_true", help="check the planted violations first")
    args = parser.parse_args()
    ok = True
    if args.self_test:
        ok = self_test()
    root = os.path.abspath(args.root)
    findings = check_tree(root, args.family)
    for path, line, rule, text in findings:
        print("%s:%d: %s: %s" % (os.path.relpath(path, root), line, rule, text))
    checked = ", ".join(args.family) if args.family else "every family folder"
    print("%d findings in %s" % (len(findings), checked))
    return 0 if ok and not findings else 1


if __name__ == "__main__":
    sys.exit(main())
