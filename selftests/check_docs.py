#!/usr/bin/env python3
"""Fails when README.md and docs/ drift from the program they describe.

Usage: check_docs.py SOURCE_DIR SUITE

Reads SUITE's --help (TROV_EMULATOR, when set, is the command the suite
runs under: Wine, for a cross build) and checks the Markdown files of
SOURCE_DIR against it and against the tree:
- every relative link resolves, and every #anchor names a heading of its
  file (GitHub's anchors: lowercase, punctuation dropped, spaces to '-',
  repeats numbered -1, -2, ...);
- every docs/ file is linked from README.md;
- every option shown as the suite's is one --help lists, and every option
  --help lists is shown;
- every preset named exists in CMakePresets.json, of the kind its command
  takes (cmake --build: a build preset, ctest: a test preset);
- every path of the tree named in code (scripts/..., fuzz/run.sh, ...)
  exists;
- the last line of --help names paths of the tree that exist.

An option is the suite's when it stands in prose, in a code span that
begins with an option (`--timeout SECS`), or after the suite's program in
a command (build/x/auto_pick_integration --list), where scripts/suite.sh
also takes the options of its '# Usage:' line; another program's options
are written after that program (`scripts/selftest.sh --full`).
"""
import glob
import json
import os
import re
import shlex
import subprocess
import sys
import unicodedata

SUITE_PROGRAMS = {"auto_pick_integration", "auto_pick_integration.exe", "suite.sh"}
# The tree's top-level entries a path in the docs may start with.
TREE_ROOTS = ("scripts", "fuzz", "selftests", "src", "include", "cmake", "bench", "tests", "quorl",
              "docs", ".ci")
OPTION = re.compile(r"^(--[a-z][a-z0-9-]*|-[A-Za-z])(=.*)?$")
PROSE_OPTION = re.compile(r"(?<![\w/.-])(--[a-z][a-z0-9-]*|-[A-Za-z](?![\w-]))")
TREE_PATH = re.compile(r"(?<![\w.$/~-])((?:" + "|".join(re.escape(r) for r in TREE_ROOTS) +
                       r")/[^\s`'\"()\[\]{}<>,;|:…]*)")
SEPARATOR = re.compile(r"\s*(?:&&|\|\||[;|()])\s*")
LINK = re.compile(r"(?<!!)\[((?:[^\]\\]|\\.)*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$", re.M)
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})(.*)$")
SPAN = re.compile(r"(?<!`)(`+)(?!`)(.+?)(?<!`)\1(?!`)", re.S)


class Doc:
    """One Markdown file, split into prose, code spans and code block lines."""

    def __init__(self, root, relative):
        with open(os.path.join(root, relative), encoding="utf-8") as f:
            text = f.read()
        self.headings = []
        self.block_lines = []  # (line number, command line) from fenced blocks
        prose_lines = []  # (line number, text) outside blocks
        fence = None
        pending = ""
        for number, line in enumerate(text.split("\n"), 1):
            if fence:
                if re.match(r"^ {0,3}" + re.escape(fence) + re.escape(fence[0]) + r"*\s*$", line):
                    fence = None
                    continue
                # A line that ends with a continuation goes on with the next one.
                stripped = line.rstrip()
                if stripped.endswith("\\") or stripped.endswith(" ^"):
                    pending += stripped[:-1] + " "
                    continue
                self.block_lines.append((number, pending + line))
                pending = ""
                continue
            opened = FENCE.match(line)
            if opened:
                fence = opened.group(1)
                continue
            heading = HEADING.match(line)
            if heading:
                self.headings.append(heading.group(2))
            prose_lines.append((number, line))
        # Paragraphs (split at blank lines), each with its code spans taken
        # out: a span never crosses a paragraph, a link may cross lines.
        self.spans = []  # (line number, span text)
        self.prose = []  # (line number, paragraph text with spans as CODE)
        self.raw = []  # (line number, paragraph text as written)
        paragraph = []
        for number, line in prose_lines + [(None, "")]:
            if line.strip():
                paragraph.append((number, line))
                continue
            if paragraph:
                self._paragraph(paragraph)
            paragraph = []

    def _paragraph(self, lines):
        first = lines[0][0]
        text = "\n".join(line for _, line in lines)

        def line_of(offset):
            return first + text.count("\n", 0, offset)

        def take(match):
            self.spans.append((line_of(match.start()), match.group(2).replace("\n", " ").strip()))
            return "CODE"

        self.raw.append((first, text))
        self.prose.append((first, SPAN.sub(take, text)))

    def anchors(self):
        return anchors(self.headings)

    def links(self):
        for first, text in self.prose:
            for match in LINK.finditer(text):
                yield first + text.count("\n", 0, match.start()), match.group(2)
            for match in REFERENCE.finditer(text):
                yield first + text.count("\n", 0, match.start()), match.group(1)

    def code(self):
        """(line number, code text, whether it is a span) for every piece of code."""
        for number, text in self.spans:
            yield number, text, True
        for number, text in self.block_lines:
            yield number, re.sub(r"(^|\s)#.*$", "", text), False


def anchors(headings):
    """The anchors GitHub gives these headings, in order."""
    seen = {}
    result = []
    for heading in headings:
        # The heading as rendered: code, emphasis and link markup gone.
        text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)
        text = text.replace("`", "").replace("*", "")
        slug = "".join(c for c in text.lower()
                       if c.isalnum() or c in " -_" or unicodedata.category(c).startswith("M"))
        slug = slug.replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        result.append(slug if count == 0 else f"{slug}-{count}")
    return result


def words(segment):
    """The words of one command, quotes and trailing punctuation dropped."""
    return [w.strip("'\"").rstrip(",.:") for w in segment.split()]


def program_name(word):
    """A program's file name, from a POSIX or a Windows path."""
    return word.replace("\\", "/").rsplit("/", 1)[-1]


def command_word(ws):
    """The program a command runs: its first word that is not VAR=value."""
    for w in ws:
        if not re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", w):
            return program_name(w)
    return ""


def script_options(root, relative):
    """A script's own options, from its '# Usage:' line."""
    try:
        with open(os.path.join(root, relative), encoding="utf-8") as f:
            usage = next((line for line in f if line.startswith("# Usage:")), "")
    except OSError:
        return set()
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)", usage))


def suite_options_in_code(text, is_span, own=None):
    """The options a piece of code shows as the suite's; `own` maps a
    program among the suite's to the options it takes for itself."""
    found = []
    if is_span and text and OPTION.match(text.split()[0].strip("'\"")):
        return [m.group(1) for w in words(text) if (m := OPTION.match(w))]
    for segment in SEPARATOR.split(text):
        ws = words(segment)
        at = next((i for i, w in enumerate(ws) if program_name(w) in SUITE_PROGRAMS), None)
        if at is None:
            continue
        its_own = (own or {}).get(program_name(ws[at]), set())
        found += [m.group(1) for w in ws[at + 1:] if (m := OPTION.match(w)) and m.group(1) not in its_own]
    return found


def presets_in_code(text):
    """(kind, name) for every --preset a piece of code gives."""
    found = []
    for segment in SEPARATOR.split(text):
        ws = words(segment)
        program = command_word(ws)
        if program == "ctest":
            kind = "testPresets"
        elif program == "cmake" and "--build" in ws:
            kind = "buildPresets"
        elif program == "cmake" and "--workflow" in ws:
            kind = "workflowPresets"
        else:
            kind = "configurePresets"
        for i, w in enumerate(ws):
            if w == "--preset" and i + 1 < len(ws):
                found.append((kind, ws[i + 1]))
            elif w.startswith("--preset="):
                found.append((kind, w[len("--preset="):]))
    return found


def presets_in_tables(doc):
    """(line, cell) for the first cell of each row of a table headed `Preset`."""
    found = []
    for first, text in doc.raw:
        header = None
        for offset, line in enumerate(text.split("\n")):
            if not line.lstrip().startswith("|"):
                header = None
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if header is None:
                header = cells
            elif header[0] == "Preset" and not re.match(r"^:?-+:?$", cells[0]):
                found.append((first + offset, cells[0]))
    return found


def presets_in_prose(doc):
    """(line, name) for every `name` preset the prose speaks of, and every row of a preset table."""
    found = []
    for first, text in doc.raw:
        for m in re.finditer(r"`([^`\s]+)` presets?\b", text):
            found.append((first + text.count("\n", 0, m.start()), m.group(1)))
    for line, cell in presets_in_tables(doc):
        m = re.match(r"^`([^`\s]+)`$", cell)
        found.append((line, m.group(1) if m else cell))
    return found


def help_options(help_text):
    """The options --help lists, each from the head of its line."""
    found = []
    for line in help_text.split("\n"):
        if re.match(r"^ {2,}-", line):
            head = re.split(r"\s{2,}", line.strip())[0]
            found += [m.group(1) for m in PROSE_OPTION.finditer(head)]
    return found


def problems(root, help_text):
    """Every way the docs of `root` disagree with the tree or with `help_text`."""
    out = []
    docs_dir = os.path.join(root, "docs")
    names = ["README.md"] + sorted(os.path.join("docs", n) for n in os.listdir(docs_dir) if n.endswith(".md"))
    docs = {n: Doc(root, n) for n in names}
    with open(os.path.join(root, "CMakePresets.json"), encoding="utf-8") as f:
        presets_file = json.load(f)
    presets = {kind: {p["name"] for p in presets_file.get(kind, []) if not p.get("hidden")}
               for kind in ("configurePresets", "buildPresets", "testPresets", "workflowPresets")}
    kind_words = {"configurePresets": "configure", "buildPresets": "build", "testPresets": "test",
                  "workflowPresets": "workflow"}
    real_root = os.path.realpath(root)
    own = {"suite.sh": script_options(root, "scripts/suite.sh")}

    shown = {}  # option -> first place it is shown
    for name, doc in docs.items():
        def where(line, name=name):
            return f"{name}:{line}"

        base = os.path.dirname(name)
        for line, target in doc.links():
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue  # a URL
            path, _, anchor = target.partition("#")
            if path:
                relative = os.path.normpath(path.lstrip("/") if path.startswith("/") else os.path.join(base, path))
                full = os.path.realpath(os.path.join(root, relative))
                if not (full + os.sep).startswith(real_root + os.sep):
                    out.append(f"{where(line)}: the link to {target} leaves the source tree")
                    continue
                if not os.path.exists(full):
                    out.append(f"{where(line)}: the link to {target}: no file {relative}")
                    continue
            else:
                relative = name
            if anchor and relative.endswith(".md"):
                if anchor not in Doc(root, relative).anchors():
                    out.append(f"{where(line)}: the link to {target}: no heading of {relative} has the anchor #{anchor}")

        for line, text in doc.prose:
            for m in PROSE_OPTION.finditer(text):
                shown.setdefault(m.group(1), where(line + text.count("\n", 0, m.start())))
        for line, text, is_span in doc.code():
            for option in suite_options_in_code(text, is_span, own):
                shown.setdefault(option, where(line))
            for kind, preset in presets_in_code(text):
                if preset not in presets[kind]:
                    out.append(f"{where(line)}: no {kind_words[kind]} preset {preset} in CMakePresets.json")
            for path in TREE_PATH.findall(text):
                path = path.rstrip(".")
                if not (glob.glob(os.path.join(root, path)) if "*" in path else os.path.exists(os.path.join(root, path))):
                    out.append(f"{where(line)}: names {path}, which the source tree does not have")
        for line, preset in presets_in_prose(doc):
            if preset not in presets["configurePresets"]:
                out.append(f"{where(line)}: no preset {preset} in CMakePresets.json")

    readme_links = {os.path.normpath(t.partition("#")[0]) for _, t in docs["README.md"].links()
                    if t.partition("#")[0]}
    for name in names[1:]:
        if name not in readme_links:
            out.append(f"README.md does not link {name}")

    listed = help_options(help_text)
    if not listed:
        out.append("--help lists no option")
    for option, place in sorted(shown.items()):
        if option not in listed:
            out.append(f"{place}: shows {option} as the suite's, but --help does not list it "
                       "(another program's option goes after that program)")
    for option in listed:
        if option not in shown:
            out.append(f"--help lists {option}, which no file of the docs shows")

    last = [line for line in help_text.split("\n") if line.strip()][-1:] or [""]
    named = re.findall(r"(?<![\w/.-])([\w.-]+\.md|[\w.-]+/)(?![\w/])", last[0])
    if not named:
        out.append(f"the last line of --help names no file of the docs: {last[0]!r}")
    for path in named:
        if not os.path.exists(os.path.join(root, path)):
            out.append(f"the last line of --help names {path}, which the source tree does not have")
    return out


def suite_help(suite):
    emulator = shlex.split(os.environ.get("TROV_EMULATOR", ""))
    run = subprocess.run(emulator + [suite, "--help"], capture_output=True, check=False)
    if run.returncode != 0:
        sys.exit(f"{suite} --help exited {run.returncode}: {run.stderr.decode(errors='replace')}")
    return run.stdout.decode("utf-8")


def main():
    root, suite = sys.argv[1:3]
    found = problems(root, suite_help(suite))
    for problem in found:
        print(problem)
    if found:
        sys.exit(f"{len(found)} problem(s): the docs and the program have drifted apart")
    print("the docs agree with --help, CMakePresets.json and the source tree")


if __name__ == "__main__":
    main()
