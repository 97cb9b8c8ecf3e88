#!/usr/bin/env python3
"""Fails when the CI jobs the docs give drift from the project.

Usage: check_ci_docs.py SOURCE_DIR SUITE CMAKE CTEST

Parses each ```yaml block of README.md and docs/ (PyYAML: Debian's
python3-yaml) as a GitHub Actions workflow, a list of its steps, or a
GitLab CI pipeline, and checks:
- it parses, and each job has what its CI needs (runs-on and steps, each
  step one run or uses; a script);
- every program it runs exists: the suite (its options in its --help), the
  tree's scripts (under the suite's checkout, auto-pick-suite/; their own
  options from their Usage line), cmake and ctest (their options in their
  --help), or one of a few system tools;
- cmake's -D names a cache variable of the project or CMake's own, and
  --preset a preset of CMakePresets.json;
- each install line asks its manager for the suite's packages as
  scripts/setup.sh names them (bash too on Alpine, whose images lack it),
  for nothing else but a few tools, and without sudo in a container;
- ctest runs with --output-on-failure (the rerun script in the job's log)
  and --no-tests=error;
- each uploaded .xml is a file a step of its job writes (ctest's
  --output-junit is relative to its --test-dir), uploaded after a failure too.
GitHub's ${{ matrix.NAME }} stands for each value the job's matrix gives it.
In every piece of code of the docs, each -D and each set(... CACHE) of one
of the project's names (QUORL_*, TROV_*, AUTO_PICK_*) names a cache
variable the project defines.
"""
import glob
import itertools
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_docs  # noqa: E402

try:
    import yaml
except ImportError:
    sys.exit("check_ci_docs.py needs PyYAML (Debian: python3-yaml)")

# Where the jobs check the suite out, beside the project that builds quorl.
CHECKOUT = "auto-pick-suite"
# Programs a job may run besides the suite, its scripts, cmake and ctest.
SYSTEM_PROGRAMS = {"apt-get", "apk", "brew", "dnf", "pacman", "git", "make", "mkdir", "cd", "echo", "ls", "cat"}
# What an install line may ask for besides the build's packages.
EXTRA_PACKAGES = {"bash", "git", "make", "ca-certificates"}
# The column of each manager in scripts/setup.sh's table, and how it installs.
MANAGERS = {"apt-get": ("apt", "install"), "apk": ("apk", "add"), "brew": ("brew", "install"),
            "dnf": ("dnf", "install"), "pacman": ("pacman", "-S")}
PROJECT_VARIABLE = re.compile(r"^(QUORL_|TROV_|AUTO_PICK_)\w+$")
EXPRESSION = re.compile(r"\$\{\{\s*(.*?)\s*\}\}")
USES = re.compile(r"^[\w.-]+/[\w.-]+(/[\w./-]+)?@[\w.-]+$")


def yaml_blocks(root, relative):
    """(first line, text) of each ```yaml block of a Markdown file."""
    with open(os.path.join(root, relative), encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = []
    fence = None
    for number, line in enumerate(lines, 1):
        if fence:
            if re.match(r"^ {0,3}" + re.escape(fence) + re.escape(fence[0]) + r"*\s*$", line):
                if language in ("yaml", "yml"):
                    found.append((start, "\n".join(body)))
                fence = None
            else:
                body.append(line)
            continue
        opened = check_docs.FENCE.match(line)
        if opened:
            fence, language, start, body = opened.group(1), opened.group(2).strip(), number, []
    return found


def help_options(text):
    """The options a program's help lists, from the head of each option line."""
    found = set()
    for line in text.split("\n"):
        if re.match(r"^ {2,}-", line):
            head = line.strip().split(" = ")[0]
            found.update(re.findall(r"(?:^|[\s,])(--?[A-Za-z][\w-]*)", head))
    return found


def program_help(*command):
    run = subprocess.run(list(command), capture_output=True, check=False)
    return (run.stdout + run.stderr).decode("utf-8", errors="replace")


def accepts(option, listed):
    """Whether `option`, as written in a command, is one of `listed`."""
    if option.startswith("--"):
        return option.split("=", 1)[0] in listed
    return option in listed or option.split("=", 1)[0] in listed or option[:2] in listed


def cache_variables(root):
    """The cache variables the project's CMake files define."""
    names = set()
    files = []
    for top, dirs, names_here in os.walk(root):
        # Build trees hold CMake files of their own, and many of them.
        dirs[:] = [d for d in dirs if not (top == root and d == "build") and not d.startswith(".")]
        files += [os.path.join(top, n) for n in names_here if n == "CMakeLists.txt"]
    files += glob.glob(os.path.join(root, "cmake", "*.cmake"))
    for path in files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        names.update(re.findall(r"\boption\(\s*(\w+)", text))
        names.update(re.findall(r"\bset\(\s*(\w+)\s+[^()]*?\bCACHE\b", text, re.S))
    return names


def setup_packages(root):
    """scripts/setup.sh's packages by manager column, and the suite's needs."""
    with open(os.path.join(root, "scripts", "setup.sh"), encoding="utf-8") as f:
        text = f.read()
    table = re.search(r"PACKAGE_TABLE='(.*?)'", text, re.S).group(1)
    columns = ["apt", "brew", "apk", "dnf", "pacman"]
    rows = [line.split() for line in table.split("\n") if line.split()]
    needs = re.search(r"^SUITE_NEEDS=\(([^)]*)\)", text, re.M).group(1).split()
    every = {c: {row[i + 1] for row in rows if row[i + 1] != "-"} for i, c in enumerate(columns)}
    suite = {c: {row[i + 1] for row in rows if row[0] in needs and row[i + 1] != "-"} for i, c in enumerate(columns)}
    return every, suite


def substitute(text, values):
    """`text` with each ${{ matrix.X }} (or matrix.X || 'default') as `values` gives it."""
    def one(match):
        m = re.match(r"^matrix\.([\w-]+)(?:\s*\|\|\s*'([^']*)')?$", match.group(1))
        if not m:
            return match.group(0)
        value = values.get(m.group(1))
        if value is None or value == "":
            return m.group(2) if m.group(2) is not None else ""
        return str(value)
    return EXPRESSION.sub(one, text) if isinstance(text, str) else text


def combinations(job):
    """The values each run of a GitHub job's matrix gives it (one empty run without a matrix)."""
    matrix = (job.get("strategy") or {}).get("matrix") or {}
    if not isinstance(matrix, dict):
        return [{}]
    axes = {k: v for k, v in matrix.items() if k not in ("include", "exclude") and isinstance(v, list)}
    runs = [dict(zip(axes, values)) for values in itertools.product(*axes.values())] if axes else []
    runs += [dict(entry) for entry in matrix.get("include") or [] if isinstance(entry, dict)]
    return runs or [{}]


class Checker:
    def __init__(self, root, suite_help, cmake_help, ctest_help):
        self.root = root
        self.suite_options = set(check_docs.help_options(suite_help))
        self.cmake_options = help_options(cmake_help)
        self.ctest_options = help_options(ctest_help)
        self.variables = cache_variables(root)
        self.packages, self.suite_packages = setup_packages(root)
        with open(os.path.join(root, "CMakePresets.json"), encoding="utf-8") as f:
            presets = json.load(f)
        self.presets = {kind: {p["name"] for p in presets.get(kind, []) if not p.get("hidden")}
                        for kind in ("configurePresets", "buildPresets", "testPresets", "workflowPresets")}
        self.out = []

    def problem(self, where, text):
        self.out.append(f"{where}: {text}")

    # --- one command line of a job ---

    def command(self, where, line, job):
        line = re.sub(r"(^|\s)#.*$", "", line)
        for segment in check_docs.SEPARATOR.split(line):
            ws = check_docs.words(segment)
            while ws and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", ws[0]):
                ws = ws[1:]
            sudo = bool(ws) and ws[0] == "sudo"
            if sudo:
                ws = ws[1:]
            if not ws or "${{" in ws[0]:
                continue
            program = check_docs.program_name(ws[0])
            if sudo and job["container"]:
                self.problem(where, f"runs {program} with sudo in a container, which runs as root and has no sudo")
            self.program(where, ws, program, segment, job)

    def program(self, where, ws, program, segment, job):
        if ws[0].startswith(CHECKOUT + "/"):
            relative = ws[0][len(CHECKOUT) + 1:]
            if not os.path.exists(os.path.join(self.root, relative)):
                self.problem(where, f"runs {ws[0]}, which the suite's tree does not have")
                return
        if program in check_docs.SUITE_PROGRAMS:
            own = check_docs.script_options(self.root, "scripts/" + program) if program.endswith(".sh") else set()
            for option in (w for w in ws[1:] if check_docs.OPTION.match(w)):
                name = option.split("=", 1)[0]
                if name not in self.suite_options and name not in own:
                    self.problem(where, f"gives {program} {option}, which its --help does not list")
            junit = value_of(ws, "--junit")
            if junit:
                job["writes"].add(os.path.normpath(junit))
        elif program in ("cmake", "ctest"):
            listed = self.cmake_options if program == "cmake" else self.ctest_options
            for option in (w for w in ws[1:] if w.startswith("-") and "${{" not in w):
                if not accepts(option, listed):
                    self.problem(where, f"gives {program} {option}, which its --help does not list")
            if program == "cmake":
                for w in ws[1:]:
                    m = re.match(r"^-D([A-Za-z_]\w*)(?::\w+)?=", w)
                    if m and not m.group(1).startswith("CMAKE_") and m.group(1) not in self.variables:
                        self.problem(where, f"sets -D{m.group(1)}, which is no cache variable of the project")
            for kind, preset in check_docs.presets_in_code(segment):
                if preset not in self.presets[kind]:
                    self.problem(where, f"names the preset {preset}, which CMakePresets.json lacks")
            if program == "ctest":
                for needed in ("--output-on-failure", "--no-tests=error"):
                    if needed not in ws:
                        self.problem(where, f"runs ctest without {needed}")
                junit = value_of(ws, "--output-junit")
                if junit:
                    test_dir = value_of(ws, "--test-dir") or "."
                    job["writes"].add(os.path.normpath(junit if os.path.isabs(junit) else os.path.join(test_dir, junit)))
        elif program in SYSTEM_PROGRAMS:
            self.install(where, ws, program)
        elif not ws[0].startswith(CHECKOUT + "/"):
            self.problem(where, f"runs {ws[0]}, which is neither the suite, a script of its tree, cmake, ctest "
                                "nor a system tool this check knows")

    def install(self, where, ws, program):
        if program not in MANAGERS or MANAGERS[program][1] not in ws:
            return
        column = MANAGERS[program][0]
        asked = [w for w in ws[ws.index(MANAGERS[program][1]) + 1:] if not w.startswith("-")]
        for package in asked:
            if package not in self.packages[column] and package not in EXTRA_PACKAGES:
                self.problem(where, f"asks {program} for {package}, which scripts/setup.sh does not name")
        needed = set(self.suite_packages[column]) | ({"bash"} if column == "apk" else set())
        for package in sorted(needed - set(asked)):
            self.problem(where, f"the {program} line lacks {package}")

    # --- jobs ---

    def steps(self, where, steps, job):
        if not isinstance(steps, list) or not steps:
            self.problem(where, "has no list of steps")
            return
        for step in steps:
            if not isinstance(step, dict) or ("run" in step) == ("uses" in step):
                self.problem(where, f"has a step that is not one run or one uses: {step!r}")
                continue
            if "run" in step:
                for line in str(step["run"]).split("\n"):
                    self.command(where, line, job)
                continue
            uses = str(step["uses"])
            if not USES.match(uses):
                self.problem(where, f"uses {uses}, which is not OWNER/REPO@REF")
            if uses.startswith("actions/upload-artifact@"):
                paths = str((step.get("with") or {}).get("path", "")).split("\n")
                job["uploads"] += [p.strip() for p in paths if p.strip().endswith(".xml")]
                if "always()" not in str(step.get("if", "")):
                    self.problem(where, "uploads the JUnit file only when every step before passed (no if: always())")

    def finish(self, where, job):
        for path in job["uploads"]:
            if os.path.normpath(path) not in job["writes"]:
                written = ", ".join(sorted(job["writes"])) or "nothing"
                self.problem(where, f"uploads {path}, which no step writes (they write {written})")

    def github(self, where, workflow):
        jobs = workflow.get("jobs")
        if not isinstance(jobs, dict) or not jobs:
            self.problem(where, "has no jobs")
            return
        for name, job in jobs.items():
            if not isinstance(job, dict):
                self.problem(where, f"job {name} is not a mapping")
                continue
            for values in combinations(job):
                label = f"{where} (job {name}{', ' + values['name'] if 'name' in values else ''})"
                resolved = substitute_all(job, values)
                if not resolved.get("runs-on"):
                    self.problem(label, "has no runs-on")
                container = resolved.get("container")
                image = container.get("image") if isinstance(container, dict) else container
                state = {"container": bool(image), "writes": set(), "uploads": []}
                self.steps(label, resolved.get("steps"), state)
                self.finish(label, state)

    def gitlab(self, where, pipeline):
        jobs = {k: v for k, v in pipeline.items() if isinstance(v, dict) and not k.startswith(".")
                and k not in ("variables", "default", "workflow", "include", "stages")}
        if not jobs:
            self.problem(where, "has no jobs")
        for name, job in jobs.items():
            label = f"{where} (job {name})"
            merged = dict(job)
            seen = set()
            while "extends" in merged and merged["extends"] not in seen:
                parent = merged.pop("extends")
                seen.add(parent)
                merged = {**(pipeline.get(parent) or {}), **merged}
            if not merged.get("script"):
                self.problem(label, "has no script")
                continue
            image = str(merged.get("image") or "")
            state = {"container": bool(image) and not image.startswith("macos-"), "writes": set(), "uploads": []}
            for key in ("before_script", "script", "after_script"):
                lines = merged.get(key) or []
                for line in [lines] if isinstance(lines, str) else lines:
                    for part in str(line).split("\n"):
                        self.command(label, part, state)
            artifacts = merged.get("artifacts") or {}
            junit = (artifacts.get("reports") or {}).get("junit") or []
            junit = [junit] if isinstance(junit, str) else junit
            state["uploads"] += [p for p in list(junit) + list(artifacts.get("paths") or []) if str(p).endswith(".xml")]
            if junit and artifacts.get("when") != "always":
                self.problem(label, "keeps the JUnit file only when the job passed (no artifacts: when: always)")
            self.finish(label, state)

    def block(self, where, text):
        try:
            data = yaml.safe_load(text)
        except yaml.YAMLError as e:
            self.problem(where, f"the YAML does not parse: {str(e).splitlines()[0]}")
            return
        if isinstance(data, list):
            state = {"container": False, "writes": set(), "uploads": []}
            self.steps(where, data, state)
            self.finish(where, state)
        elif isinstance(data, dict) and "jobs" in data:
            self.github(where, data)
        elif isinstance(data, dict):
            self.gitlab(where, data)
        else:
            self.problem(where, "is neither a workflow, a list of steps nor a pipeline")

    # --- the project's variables in every piece of code ---

    def variables_in_code(self, name, doc):
        for line, text, _ in doc.code():
            found = re.findall(r"(?<![\w-])-D([A-Za-z_]\w*)", text)
            found += re.findall(r"\bset\(\s*(\w+)\s[^)]*\bCACHE\b", text)
            for variable in found:
                if PROJECT_VARIABLE.match(variable) and variable not in self.variables:
                    self.problem(f"{name}:{line}", f"names {variable}, which is no cache variable of the project")


def value_of(ws, option):
    for i, w in enumerate(ws):
        if w == option and i + 1 < len(ws):
            return ws[i + 1]
        if w.startswith(option + "="):
            return w[len(option) + 1:]
    return None


def substitute_all(value, values):
    if isinstance(value, dict):
        return {k: substitute_all(v, values) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute_all(v, values) for v in value]
    return substitute(value, values)


def problems(root, suite_help, cmake_help, ctest_help):
    checker = Checker(root, suite_help, cmake_help, ctest_help)
    names = ["README.md"] + sorted(os.path.join("docs", n) for n in os.listdir(os.path.join(root, "docs"))
                                   if n.endswith(".md"))
    for name in names:
        for line, text in yaml_blocks(root, name):
            checker.block(f"{name}:{line}", text)
        checker.variables_in_code(name, check_docs.Doc(root, name))
    return checker.out


def main():
    root, suite, cmake, ctest = sys.argv[1:5]
    found = problems(root, check_docs.suite_help(suite), program_help(cmake, "--help") +
                     program_help(cmake, "--build") + program_help(cmake, "--install"), program_help(ctest, "--help"))
    for problem in found:
        print(problem)
    if found:
        sys.exit(f"{len(found)} problem(s): the docs' CI jobs and the project have drifted apart")
    print("the docs' CI jobs parse, and run what the project has")


if __name__ == "__main__":
    main()
