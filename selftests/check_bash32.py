#!/usr/bin/env python3
"""Fails on every construct of the project's shell scripts that bash 3.2
(macOS's /bin/bash) does not run: bash 4's and 5's features, and an array
that may be empty expanded under `set -u`, which bash before 4.4 stops on
("a[@]: unbound variable").

Usage: check_bash32.py ROOT   (every .sh file below ROOT, .ci/run, and each
other file whose first line runs bash; git's tracked files where ROOT is a
checkout). Comments and here-documents are not read: they are not run by
this bash. Prints each finding as PATH:LINE: WHAT: the line, and exits 1 when
there is any.
"""
import os
import re
import subprocess
import sys

IDENT = r"[A-Za-z_][A-Za-z_0-9]*"
# A variable, a positional parameter or a special one.
PARAM = r"(?:" + IDENT + r"|[0-9]+|[@*])"

# (what, pattern): each is looked for in the code of every line.
CONSTRUCTS = [
    ("declare -A (associative arrays are bash 4)", re.compile(r"\b(?:declare|local|typeset|readonly)\s+-[a-zA-Z]*A")),
    ("declare -n (namerefs are bash 4.3)", re.compile(r"\b(?:declare|local|typeset|readonly)\s+-[a-zA-Z]*n")),
    ("declare -g, -l or -u (bash 4)", re.compile(r"\b(?:declare|local|typeset)\s+-[a-zA-Z]*[glu]")),
    ("mapfile or readarray (bash 4)", re.compile(r"(?:^|[\s;&|(`])(?:mapfile|readarray)\b")),
    ("${x,,} or ${x^^} (case changes are bash 4)", re.compile(r"\$\{" + PARAM + r"(?:\[[^]]*\])?(?:,|\^)")),
    ("${x@Q} (parameter transformations are bash 4.4)", re.compile(r"\$\{" + PARAM + r"(?:\[[^]]*\])?@[QEPAaKkUuL]\}")),
    ("wait -n (bash 4.3)", re.compile(r"\bwait\s+-[a-zA-Z]*[nfp]")),
    ("[[ -v ]] or [ -v ] (bash 4.2)", re.compile(r"(?:\[\[|\[|\btest)\s+-v\s")),
    ("&>> (bash 4)", re.compile(r"&>>")),
    ("|& (bash 4)", re.compile(r"(?<!\|)\|&")),
    ("coproc (bash 4)", re.compile(r"(?:^|[\s;&|(])coproc\b")),
    (";;& or ;& (case fall-through is bash 4)", re.compile(r";;&|(?<!;);&(?![&>])")),
    ("a negative subscript (bash 4.3)", re.compile(IDENT + r"\[\s*-[0-9]+\s*\]")),
    ("{fd}> (descriptors allocated by name are bash 4.1)", re.compile(r"\{" + IDENT + r"\}(?:[<>]|&-)")),
    ("$BASHPID, $EPOCHSECONDS or $EPOCHREALTIME (bash 4 and 5)",
     re.compile(r"\$\{?(?:BASHPID|EPOCHSECONDS|EPOCHREALTIME)\b")),
    ("shopt -s globstar, lastpipe, autocd or direxpand (bash 4)",
     re.compile(r"\bshopt\s+-s\s+(?:\w+\s+)*(?:globstar|lastpipe|autocd|direxpand|checkjobs)\b")),
]

HEREDOC = re.compile(r"(?<!<)<<(-?)\s*(['\"]?)(" + r"[A-Za-z_0-9]+" + r")\2")
ARRAY_USE = re.compile(r"\$\{!?(" + IDENT + r")\[[@*]\]")
GUARDED = re.compile(r"\$\{(" + IDENT + r")\[[@*]\]:?\+\"?\$\{\1\[[@*]\][^}]*\}\"?\}")
ASSIGN = re.compile(r"(?:^|[\s;&|(])(?:local\s+|declare\s+-a\s+|typeset\s+-a\s+)?(" + IDENT + r")=\(")
READ_INTO = re.compile(r"\bread\b[^;|&]*\s-[a-zA-Z]*a\s+(" + IDENT + r")")
UNSET = re.compile(r"\bunset\s+(?:-v\s+)?(" + IDENT + r")\b")


def shell_files(root):
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True, check=True).stdout
        names = [n for n in listed.splitlines() if n]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for top, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d not in (".git", "build")]
            names += [os.path.relpath(os.path.join(top, f), root) for f in files]
    for name in sorted(names):
        path = os.path.join(root, name)
        if not os.path.isfile(path):
            continue
        if name.endswith(".sh") or name == ".ci/run":
            yield name
            continue
        try:
            with open(path, "rb") as f:
                first = f.readline(200)
        except OSError:
            continue
        if first.startswith(b"#!") and b"bash" in first:
            yield name


def code_of(line):
    """The line without its comment; quotes are kept, since double-quoted
    text is expanded and single-quoted text may be code for bash -c."""
    out = []
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote == "'":
            if c == "'":
                quote = None
        elif c == "\\":
            out.append(line[i:i + 2])
            i += 2
            continue
        elif quote == '"':
            if c == '"':
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t;|&("):
            break
        out.append(c)
        i += 1
    return "".join(out)


def code_lines(text):
    """(line number, code) for each line bash runs as this script's code:
    not here-document bodies, and an array literal joined onto one line."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        number = i + 1
        code = code_of(lines[i])
        docs = [(m.group(1) == "-", m.group(3)) for m in HEREDOC.finditer(code)]
        i += 1
        # An array literal over several lines: its words count as one line's.
        while code.count("(") > code.count(")") and re.search(IDENT + r"=\(", code) and i < len(lines):
            code += " " + code_of(lines[i])
            i += 1
        for strip_tabs, end in docs:
            while i < len(lines) and (lines[i].lstrip("\t") if strip_tabs else lines[i]) != end:
                i += 1
            i += 1
        yield number, code


def without_substitutions(code):
    """`code` with each $(...) made one word, "$_", whatever it holds."""
    out, i = [], 0
    while i < len(code):
        if code.startswith("$(", i):
            depth, i = 1, i + 2
            while i < len(code) and depth:
                depth += {"(": 1, ")": -1}.get(code[i], 0)
                i += 1
            out.append("$_")
            continue
        out.append(code[i])
        i += 1
    return "".join(out)


def literal_words(inside):
    """Whether an array literal's contents hold a word that is there
    whatever the expansions in it give: one not made only of an expansion."""
    for word in re.findall(r"\"[^\"]*\"|'[^']*'|[^\s\"']+", without_substitutions(inside)):
        bare = word.strip("\"")
        if not re.fullmatch(r"(?:\$\{[^}]*\}|\$\(.*\)|\$" + IDENT + r"|`[^`]*`)+", bare):
            return True
    return False


def may_be_empty(sources):
    """The arrays some script may leave empty: assigned (), an expansion
    alone, read into, or unset. An array never assigned counts too."""
    known, empty = set(), set()
    for text in sources.values():
        for _, code in code_lines(text):
            for m in ASSIGN.finditer(code):
                name = m.group(1)
                known.add(name)
                depth, j = 1, m.end()
                while j < len(code) and depth:
                    depth += {"(": 1, ")": -1}.get(code[j], 0)
                    j += 1
                if not literal_words(code[m.end():j - 1]):
                    empty.add(name)
            for pattern in (READ_INTO, UNSET):
                for m in pattern.finditer(code):
                    known.add(m.group(1))
                    empty.add(m.group(1))
    return known, empty


def findings(root):
    sources = {}
    for name in shell_files(root):
        with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
            sources[name] = f.read()
    known, empty = may_be_empty(sources)
    for name, text in sources.items():
        for number, code in code_lines(text):
            for what, pattern in CONSTRUCTS:
                if pattern.search(code):
                    yield name, number, what, code.strip()
            unguarded = GUARDED.sub("", code)
            for m in ARRAY_USE.finditer(unguarded):
                array = m.group(1)
                if array in empty or array not in known:
                    yield (name, number, f"${{{array}[@]}} may be empty, which set -u stops on before bash 4.4 "
                           f"(write ${{{array}[@]+\"${{{array}[@]}}\"}})", code.strip())


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    found = list(findings(root))
    for name, number, what, code in found:
        print(f"{name}:{number}: {what}: {code}")
    if found:
        print(f"{len(found)} constructs bash 3.2 does not run")
        return 1
    print("shell scripts: nothing bash 3.2 does not run")
    return 0


if __name__ == "__main__":
    sys.exit(main())
