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
     itself.

Calls are found in the code only: comments, string and character literals
do not count. Layer-count keys are found in string literals only.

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
    findings = []
    for family in families or present:
        findings.extend(check_family(arch, family))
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
]


def self_test():
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        arch = os.path.join(root, "engine", "src", "arch")
        for fixture in FIXTURES:
            for rel, text in fixture["files"].items():
                path = os.path.join(arch, fixture["name"], rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
        for fixture in FIXTURES:
            folder = os.path.join(arch, fixture["name"])
            got = [(os.path.relpath(p, folder), line, rule) for p, line, rule, _ in check_family(arch, fixture["name"])]
            if sorted(got) != sorted(fixture["expect"]):
                print("self-test %s: expected %s, got %s" % (fixture["name"], sorted(fixture["expect"]), sorted(got)))
                failures += 1
        everything = check_tree(root, [])
        if len(everything) != sum(len(f["expect"]) for f in FIXTURES):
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
