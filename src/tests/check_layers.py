#!/usr/bin/env python3
"""The application's floors, checked over src/.

The modules of src/ stand in floors: the "Floors" table of src/README.md
lists them from the ground up, and a module includes only modules on its
own floor or below. A module that must reach a higher one keeps a row of
the "Reaching up" table there, with its reason. So the check reports:

  - an include of a higher module that the "Reaching up" table does not
    list ("file:line: include: ...");
  - a row of "Reaching up" that no include uses, or that does not reach up
    at all (stale: the table stays the map of what the code does);
  - a folder of src/ that the floors table does not name, and a row that
    names no folder.

A module is the first folder below src/ (lib/base is one of its own); the
files directly in src/ are the module `main`. tests/ folders are not
checked: a test may use any kit. Includes are found in the code only:
an include in a comment or a string literal does not count. Only includes
that name a module folder count; the platform, desktop, engine and library
headers are outside src/.

  check_layers.py [--root DIR]   check the tree; prints "file:line: rule:
      text" for each finding and exits 1 when there is any
  check_layers.py --self-test    the planted violations below must each be
      found, and the clean fixture must pass; then the tree is checked
"""

import argparse
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".inc", ".def")

# Comments and literals, leftmost first; a quote between two word characters
# is a digit separator (1'000), not a character literal.
LEXEME = re.compile(r"""//[^\n]*|/\*.*?(?:\*/|\Z)|(?<![\w])R"(?P<delim>[^()\\\s]{0,16})\((?P<raw>.*?)\)(?P=delim)"|"""
                    r""""(?:\\.|[^"\\\n])*"?|(?<![\w])'(?:\\.|[^'\\\n])*'?|'(?!\w)(?:\\.|[^'\\\n])*'?""",
                    re.S)
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
DIRECTIVE = re.compile(r"^[ \t]*#[ \t]*include\b")
FLOOR_ROW = re.compile(r"^\|\s*(\d+)\s*\|\s*`([a-z0-9_/]+)`\s*\|")
REACH_ROW = re.compile(r"^\|\s*`([a-z0-9_/]+)`\s*\|\s*`([a-z0-9_/]+)`\s*\|")


def blank_comments_and_literals(text):
    """The code with comments and literals blanked, lines kept."""
    out = []
    at = 0
    for m in LEXEME.finditer(text):
        out.append(text[at:m.start()])
        out.append(re.sub(r"[^\n]", " ", m.group(0)))
        at = m.end()
    out.append(text[at:])
    return "".join(out)


def read_tables(readme):
    """{module: floor} and {(from, to): line} from the guide, with the line
    of each floor row."""
    if not os.path.isfile(readme):
        raise SystemExit("check_layers.py: no table of floors %s" % readme)
    floors, floor_lines, reach = {}, {}, {}
    section = None
    with open(readme, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("## "):
                section = line.strip()[3:]
                continue
            if section == "Floors":
                m = FLOOR_ROW.match(line)
                if m:
                    floors[m.group(2)] = int(m.group(1))
                    floor_lines[m.group(2)] = number
            elif section == "Reaching up":
                m = REACH_ROW.match(line)
                if m:
                    reach.setdefault((m.group(1), m.group(2)), number)
    return floors, floor_lines, reach


def module_of(parts):
    """The module of a path below src/, given as its parts."""
    if len(parts) == 1:
        return "main"
    if parts[0] == "lib" and len(parts) > 2 and parts[1] == "base":
        return "lib/base"
    return parts[0]


def module_folders(src):
    found = {"main"}
    for name in os.listdir(src):
        if os.path.isdir(os.path.join(src, name)) and name != "tests":
            found.add(name)
    if os.path.isdir(os.path.join(src, "lib", "base")):
        found.add("lib/base")
    return found


def sources(src):
    for base, dirs, files in os.walk(src):
        dirs[:] = sorted(d for d in dirs if d != "tests")
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(base, name)


def check_tree(root):
    src = os.path.join(root, "src")
    readme = os.path.join(src, "README.md")
    floors, floor_lines, reach = read_tables(readme)
    present = module_folders(src)
    findings = []
    for name in sorted(present - set(floors)):
        findings.append((readme, 1, "floors", "src/%s is on no floor of the table" % name))
    for name in sorted(set(floors) - present):
        findings.append((readme, floor_lines[name], "floors", "the table names %s, which is no module folder" % name))
    used = set()
    for path in sources(src):
        rel = os.path.relpath(path, src).split(os.sep)
        mine = module_of(rel)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        code_lines = blank_comments_and_literals(text).split("\n")
        for m in INCLUDE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            if not DIRECTIVE.match(code_lines[line - 1]):
                continue  # inside a comment or a literal
            parts = m.group(1).split("/")
            if len(parts) < 2 or parts[0] not in present or parts[0] == "main":
                continue  # outside src/, or a file beside the includer
            theirs = module_of(parts)
            if theirs == mine or mine not in floors or theirs not in floors:
                continue
            if floors[theirs] <= floors[mine]:
                continue
            if (mine, theirs) in reach:
                used.add((mine, theirs))
                continue
            findings.append((path, line, "include", '"%s": %s (floor %d) reaches up to %s (floor %d), which the '
                             '"Reaching up" table of src/README.md does not list'
                             % (m.group(1), mine, floors[mine], theirs, floors[theirs])))
    for (mine, theirs), line in sorted(reach.items(), key=lambda e: e[1]):
        if mine not in floors or theirs not in floors:
            findings.append((readme, line, "stale", "%s -> %s names a module that is on no floor" % (mine, theirs)))
        elif floors[theirs] <= floors[mine]:
            findings.append((readme, line, "stale", "%s -> %s does not reach up: drop the row" % (mine, theirs)))
        elif (mine, theirs) not in used:
            findings.append((readme, line, "stale", "%s -> %s is listed but no file of %s includes %s: drop the row"
                             % (mine, theirs, mine, theirs)))
    return findings


# --- planted violations --------------------------------------------------------
# A small src/ tree; `expect` lists the (file, line, rule) findings the check
# must give, and nothing else.

PLANTED = {
    "src/README.md": """\
# Fixture
## Floors
| Floor | Module | What |
|---|---|---|
| 1 | `lib/base` | ground |
| 2 | `low` | low |
| 3 | `high` | high |
| 4 | `lib` | roof |
| 5 | `main` | entry |
| 6 | `ghost` | no folder |
## Reaching up
| From | To | Why |
|---|---|---|
| `low` | `lib` | listed and used |
| `low` | `main` | listed, never used |
| `high` | `low` | not upward |
""",
    "src/main.cpp": '#include "lib/setup.hpp"\n#include "high/h.hpp"\n',
    "src/lib/setup.hpp": '#include "lib/base/wire.hpp"\n#include "high/h.hpp"\n',
    "src/lib/base/wire.hpp": '#pragma once\n#include <vector>\n#include "platform/x.hpp"\n',
    "src/high/h.hpp": '#include "low/l.hpp"\n#include "lib/base/wire.hpp"\n#include "h2.hpp"\n',
    "src/high/h2.hpp": "#pragma once\n",
    "src/low/l.hpp": """\
#include "lib/base/wire.hpp"
#include "lib/setup.hpp"
// #include "high/h.hpp" in a comment does not count
static const char* kText = "#include \\"high/h.hpp\\"";
/* nor one in a block comment:
#include "high/h.hpp"
*/
#include "high/h.hpp"
  #  include "high/h2.hpp"
""",
    "src/low/tests/l_test.cpp": '#include "main.cpp"\n#include "high/h.hpp"\n',
    "src/stray/s.cpp": "int s;\n",
}
PLANTED_EXPECT = [
    ("src/README.md", 1, "floors"),
    ("src/README.md", 10, "floors"),
    ("src/low/l.hpp", 8, "include"),
    ("src/low/l.hpp", 9, "include"),
    ("src/README.md", 15, "stale"),
    ("src/README.md", 16, "stale"),
]

CLEAN = {
    "src/README.md": """\
## Floors
| 1 | `lib/base` | ground |
| 2 | `low` | low |
| 3 | `lib` | roof |
| 4 | `main` | entry |
## Reaching up
| `low` | `lib` | a callback's type |
""",
    "src/main.cpp": '#include "lib/setup.hpp"\n',
    "src/lib/setup.hpp": '#include "low/l.hpp"\n',
    "src/lib/base/wire.hpp": "#pragma once\n",
    "src/low/l.hpp": '#include "lib/base/wire.hpp"\n#include "lib/setup.hpp"\n',
}


def run_fixture(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        findings = check_tree(root)
        return sorted((os.path.relpath(p, root), line, rule) for p, line, rule, _ in findings), findings


def self_test():
    ok = True
    got, detail = run_fixture(PLANTED)
    if got != sorted(PLANTED_EXPECT):
        ok = False
        print("check_layers.py: the planted violations gave\n  %s\nnot\n  %s" % (got, sorted(PLANTED_EXPECT)))
        for p, line, rule, text in detail:
            print("  %s:%d: %s: %s" % (p, line, rule, text))
    got, detail = run_fixture(CLEAN)
    if got:
        ok = False
        print("check_layers.py: the clean fixture gave findings:")
        for p, line, rule, text in detail:
            print("  %s:%d: %s: %s" % (p, line, rule, text))
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test and not self_test():
        return 1
    findings = check_tree(os.path.abspath(args.root))
    for path, line, rule, text in findings:
        print("%s:%d: %s: %s" % (os.path.relpath(path, args.root), line, rule, text))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
