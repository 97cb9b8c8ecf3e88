#!/usr/bin/env python3
"""The docs check against copies of the tree with one fault each.

Usage: check_docs_test.py SOURCE_DIR SUITE

Each case puts one fault in a copy of the tree or in SUITE's --help text
and expects exactly the problems it names (selftests/docs_faults.py). The
unchanged copy must have none, so that what a case finds comes from its
fault. TROV_EMULATOR: as for check_docs.py.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_docs  # noqa: E402
from docs_faults import Fault, append, edit, run_cases  # noqa: E402

source, suite = sys.argv[1:3]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def help_edit(help_text, old, new):
    if old not in help_text:
        raise Fault(f"--help no longer holds {old!r}: the case needs a new place for its fault")
    return help_text.replace(old, new, 1)


def help_cut(help_text, marker):
    """--help without the line that starts with `marker` and all after it."""
    if marker not in help_text:
        raise Fault(f"--help no longer holds {marker!r}: the case needs a new place for its fault")
    return help_text[:help_text.index(marker) + 1]


def drop_preset(root, name):
    path = os.path.join(root, "CMakePresets.json")
    with open(path, encoding="utf-8") as f:
        presets = json.load(f)
    kept = [p for p in presets["configurePresets"] if p["name"] != name]
    if len(kept) == len(presets["configurePresets"]):
        raise Fault(f"CMakePresets.json has no configure preset {name}")
    presets["configurePresets"] = kept
    with open(path, "w", encoding="utf-8") as f:
        json.dump(presets, f)


def remove(root, relative):
    path = os.path.join(root, relative)
    if not os.path.exists(path):
        raise Fault(f"the tree has no {relative} to remove")
    os.remove(path)


# (what the fault is, how to put it in: (root, help) -> help, the problems it must cause)
CASES = [
    ("none", lambda root, h: h, []),
    ("--help renames an option",
     lambda root, h: help_edit(h, "--keep-failed ", "--keep-failures"),
     [r"^\S+:\d+: shows --keep-failed as the suite's, but --help does not list it",
      r"^--help lists --keep-failures, which no file of the docs shows$"]),
    ("--help gains an option no page shows",
     lambda root, h: help_edit(h, "    -h, --help", "        --dry-run       List what would run\n    -h, --help"),
     [r"^--help lists --dry-run, which no file of the docs shows$"]),
    ("a command in the docs renames an option",
     lambda root, h: edit(root, "docs/running.md", "auto_pick_integration --keep-failed", "auto_pick_integration --keep-fail") or h,
     [r"^docs/running\.md:\d+: shows --keep-fail as the suite's"]),
    ("a code span in the README renames an option",
     lambda root, h: edit(root, "README.md", "`--report-time`", "`--report-times`") or h,
     [r"^README\.md:\d+: shows --report-times as the suite's"]),
    ("prose names an option --help lacks",
     lambda root, h: append(root, "docs/failures.md", "\nRun it again with --keep-going.\n") or h,
     [r"^docs/failures\.md:\d+: shows --keep-going as the suite's"]),
    ("an option after the suite in another program's command",
     lambda root, h: append(root, "docs/failures.md", "\n`timeout 60 build/x/auto_pick_integration --retries 3`\n") or h,
     [r"^docs/failures\.md:\d+: shows --retries as the suite's"]),
    ("scripts/suite.sh given its own option and one neither it nor the suite has",
     lambda root, h: append(root, "docs/failures.md", "\n`scripts/suite.sh --quorl x --list --quorls y`\n") or h,
     [r"^docs/failures\.md:\d+: shows --quorls as the suite's"]),
    ("scripts/suite.sh loses the option the docs give it",
     lambda root, h: edit(root, "scripts/suite.sh", "# Usage: scripts/suite.sh [--quorl PATH]", "# Usage: scripts/suite.sh") or h,
     [r"^\S+:\d+: shows --quorl as the suite's"]),
    ("a script the docs name is removed",
     lambda root, h: remove(root, "scripts/bench.sh") or h,
     [r"^\S+:\d+: names scripts/bench\.sh, which the source tree does not have$"]),
    ("a file the docs link is removed",
     lambda root, h: remove(root, "selftests/check_docs.py") or h,
     [r"^docs/development\.md:\d+: the link to \.\./selftests/check_docs\.py: no file selftests/check_docs\.py$",
      r"^docs/development\.md:\d+: names selftests/check_docs\.py, which the source tree does not have$"]),
    ("another program's options after the suite's in one line",
     lambda root, h: append(root, "docs/failures.md",
                            "\n`build/x/auto_pick_integration --list && cmake --build --preset ci`\n") or h,
     []),
    ("a page the docs link is removed",
     lambda root, h: remove(root, "docs/cleanup.md") or h,
     [r"^\S+:\d+: the link to \S*cleanup\.md\S*: no file docs/cleanup\.md$"]),
    ("a linked heading is renamed",
     lambda root, h: edit(root, "docs/failures.md", "## Kept homes", "## Keeping homes") or h,
     [r"^\S+:\d+: the link to \S*#kept-homes: no heading of docs/failures\.md has the anchor #kept-homes$"]),
    ("a link's anchor is misspelt",
     lambda root, h: edit(root, "README.md", "(docs/running.md#how-a-test-runs)", "(docs/running.md#how-tests-run)") or h,
     [r"^README\.md:\d+: the link to docs/running\.md#how-tests-run: no heading"]),
    ("a link to the second of two equal headings",
     lambda root, h: append(root, "docs/failures.md", "\n## Kept homes\n\nAgain: [kept homes](#kept-homes-1).\n") or h,
     []),
    ("a link to a third of two equal headings",
     lambda root, h: append(root, "docs/failures.md", "\n## Kept homes\n\nAgain: [kept homes](#kept-homes-2).\n") or h,
     [r"^docs/failures\.md:\d+: the link to #kept-homes-2: no heading of docs/failures\.md"]),
    ("a command names an unknown preset",
     lambda root, h: edit(root, "docs/performance.md", "cmake --preset portable ", "cmake --preset portabel ") or h,
     [r"^docs/performance\.md:\d+: no configure preset portabel in CMakePresets\.json$"]),
    ("ctest is given a preset that has no tests",
     lambda root, h: edit(root, "docs/platforms.md", "ctest --preset mingw", "ctest --preset macos-arm64") or h,
     [r"^docs/platforms\.md:\d+: no test preset macos-arm64 in CMakePresets\.json$"]),
    ("a preset table names an unknown preset",
     lambda root, h: edit(root, "docs/development.md", "| `gcc11` |", "| `gcc12` |") or h,
     [r"^docs/development\.md:\d+: no preset gcc12 in CMakePresets\.json$"]),
    ("a preset the docs name is removed",
     lambda root, h: drop_preset(root, "tsan") or h,
     [r"^\S+:\d+: no preset tsan in CMakePresets\.json$"]),
    ("a page the README does not link",
     lambda root, h: append(root, "docs/extra.md", "# Extra\n\nThis page is not linked.\n") or h,
     [r"^README\.md does not link docs/extra\.md$"]),
    ("the last line of --help names a missing directory",
     lambda root, h: help_edit(h, "docs/ in the source tree", "doc/ in the source tree"),
     [r"^the last line of --help names doc/, which the source tree does not have$"]),
    ("--help loses its last line about the docs",
     lambda root, h: help_cut(h, "\nDocumentation:"),
     [r"^the last line of --help names no file of the docs"]),
]

# GitHub's anchors, heading by heading.
ANCHORS = [
    (["Testing your own `quorl`"], ["testing-your-own-quorl"]),
    (["How CI tests it: mingw-w64 and Wine"], ["how-ci-tests-it-mingw-w64-and-wine"]),
    (["Options — in brief"], ["options--in-brief"]),
    (["The **bold** [link](x.md) part"], ["the-bold-link-part"]),
    (["Zoë's path_name"], ["zoës-path_name"]),
    (["Presets", "Presets", "Presets"], ["presets", "presets-1", "presets-2"]),
]

for headings, expected in ANCHORS:
    got = check_docs.anchors(headings)
    check(got == expected, f"anchors of {headings}: {got}, not {expected}")

help_text = check_docs.suite_help(suite)
# Each fault takes the copy and --help, and gives --help as it then is.
failures += run_cases(source, [(what, (lambda root, fault=fault: fault(root, help_text)), patterns)
                               for what, fault, patterns in CASES],
                      check_docs.problems)

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
