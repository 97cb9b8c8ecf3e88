"""Copies of the tree with one fault each, for the drift tests of the docs checks.

Each case copies the docs, the top-level CMake files and the tree's
directories into a private temporary directory, puts one fault in, and
expects exactly the problems it names: every problem the check reports
matches one of the case's patterns, and every pattern matches a problem.
"""
import os
import re
import shutil
import tempfile

import check_docs


class Fault(Exception):
    """A case whose fault has no place left in the tree: the case is void."""


def copy_tree(source, destination):
    for entry in ("README.md", "CMakePresets.json", "CMakeLists.txt"):
        shutil.copy2(os.path.join(source, entry), destination)
    for entry in check_docs.TREE_ROOTS:
        if os.path.isdir(os.path.join(source, entry)):
            shutil.copytree(os.path.join(source, entry), os.path.join(destination, entry), symlinks=True)


def edit(root, relative, old, new):
    """Replaces the first `old` of a copied file; the case is void if it is not there."""
    path = os.path.join(root, relative)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if old not in text:
        raise Fault(f"{relative} no longer holds {old!r}: the case needs a new place for its fault")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))


def append(root, relative, text):
    with open(os.path.join(root, relative), "a", encoding="utf-8") as f:
        f.write(text)


def run_cases(source, cases, check):
    """Runs each (what, fault, patterns): fault(root) puts the fault in a copy
    and returns what check(root, it) needs besides; returns the failures."""
    failures = []
    for what, fault, patterns in cases:
        with tempfile.TemporaryDirectory() as root:
            copy_tree(source, root)
            try:
                changed = fault(root)
            except Fault as e:
                failures.append(f"{what}: {e}")
                continue
            try:
                found = check(root, changed)
            except Exception as e:  # noqa: BLE001 - a check that breaks fails its case, and the others still run
                failures.append(f"{what}: the check broke: {e!r}")
                continue
        unexpected = [p for p in found if not any(re.search(pattern, p) for pattern in patterns)]
        missing = [pattern for pattern in patterns if not any(re.search(pattern, p) for p in found)]
        if unexpected:
            failures.append(f"{what}: unexpected problems: {unexpected}")
        if missing:
            failures.append(f"{what}: no problem matches {missing}; found: {found}")
        print(f"{what}: as expected ({len(found)} found)" if not unexpected and not missing else f"{what}: FAILED")
    return failures
