#!/usr/bin/env python3
"""Mutation testing of the library against the project's own tests.

Makes small faults (mutants) in the library's code, one at a time, builds
each in a copy of the tree and runs the tests whose coverage reaches its
line; a mutant no test fails survives. scripts/mutants.sh runs this with
the project's settings; `--help` lists the options.

The steps, each in the work directory (build/mutants by default):
  coverage/  the tree built with gcov's counters in the library's objects
             only; each test runs alone there and the lines it reached are
             kept (coverage.json, reused while the tree is unchanged);
  copy-N/    a copy of the tree and its build, one per worker: a mutant is
             written into the copy's file, its object rebuilt (a mutant
             that does not compile is dropped and counted), the programs
             relinked, and its tests run, quickest first, until one fails;
  results.jsonl  one line per mutant, written as it is decided.
"""

import argparse
import concurrent.futures
import fcntl
import hashlib
import json
import os
import queue
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

SKIPPED_DIRS = {".git", "build", "__pycache__"}


def fail(message):
    print(f"mutants: {message}", file=sys.stderr)
    sys.exit(2)


def warn(message):
    print(f"mutants: warning: {message}", file=sys.stderr, flush=True)


def say(message):
    print(message, flush=True)


# --- the compiler launcher of the coverage build -----------------------------

def launch(argv):
    """`--launch LIST -- compiler args`: adds gcov's counters to the files LIST
    names, so that the tests' own code and the headers they inline are not
    counted (their inline copies would clash in the library's counters)."""
    listing, command = argv[0], argv[2:]
    with open(listing, encoding="utf-8") as f:
        library = set(f.read().split("\n"))
    if any(os.path.abspath(a) in library for a in command if a.endswith((".cpp", ".cc", ".cxx"))):
        command = command + ["--coverage"]
    if shutil.which("ccache") and os.path.basename(command[0]) != "ccache":
        command = ["ccache"] + command
    os.execvp(command[0], command)


# --- trees and builds ----------------------------------------------------------

def mirror(source, target, skip):
    """Copies the tree `source` to `target`, writing only files whose content
    differs, so that an unchanged file keeps its time and is not rebuilt."""
    for root, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and os.path.join(root, d) not in skip]
        rel = os.path.relpath(root, source)
        os.makedirs(os.path.join(target, rel), exist_ok=True)
        for name in files:
            src = os.path.join(root, name)
            dst = os.path.join(target, rel, name)
            if os.path.islink(src):
                continue
            with open(src, "rb") as f:
                data = f.read()
            try:
                with open(dst, "rb") as f:
                    if f.read() == data:
                        continue
            except FileNotFoundError:
                pass
            with open(dst, "wb") as f:
                f.write(data)
            shutil.copymode(src, dst)


def tree_digest(source, skip):
    h = hashlib.sha256()
    for root, dirs, files in os.walk(source):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and os.path.join(root, d) not in skip)
        for name in sorted(files):
            path = os.path.join(root, name)
            if os.path.islink(path):
                continue
            h.update(os.path.relpath(path, source).encode() + b"\0")
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


def run_checked(command, what, log, cwd=None, env=None):
    with open(log, "ab") as out:
        status = subprocess.run(command, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL).returncode
    if status != 0:
        fail(f"{what} failed (exit {status}); see {log}")


def compile_database(build):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        return json.load(f)


def list_tests(build, source):
    """The build's CTest tests, each by its command with the build's and the
    tree's paths taken out: the same in every copy, where a name need not be
    (GoogleTest names a parameter without a name by its bytes)."""
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True,
                         text=True, check=True).stdout
    tests = {}
    for t in json.loads(out)["tests"]:
        if "command" not in t:
            continue
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if props.get("DISABLED"):
            continue
        key = " ".join(t["command"]).replace(build, "<build>").replace(source, "<source>")
        tests[key] = {
            "name": t["name"].split("  # GetParam()")[0],
            "command": t["command"],
            "cwd": props.get("WORKING_DIRECTORY", build),
            "env": props.get("ENVIRONMENT", []),
            "timeout": float(props.get("TIMEOUT", 1500)),
            "will_fail": bool(props.get("WILL_FAIL", False)),
            "pass_regex": props.get("PASS_REGULAR_EXPRESSION", []),
            "fail_regex": props.get("FAIL_REGULAR_EXPRESSION", []),
        }
    return tests


RUNNING = set()  # the process groups of the tests running now
RUNNING_LOCK = threading.Lock()
STOPPING = threading.Event()


def kill_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


# A mutant can make a program take memory without end: each build and test
# runs with this much address space at most (KiB).
ADDRESS_SPACE_KIB = 4 << 20


# A mutant of the code that signals process groups can signal every process
# there is (kill(-1) as root ends the machine's): each build and test runs
# in a PID namespace of its own, where that reaches only its own processes.
ISOLATION = []


def isolation():
    """The command that puts a program in a PID namespace of its own, or
    None where none can be made (not Linux, no unshare, not allowed)."""
    if not sys.platform.startswith("linux") or shutil.which("unshare") is None:
        return None
    for prefix in (["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"],
                   ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", "--mount-proc"]):
        if subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return prefix
    return None


def limited(command):
    # The first process of a PID namespace is its init, which the kernel
    # shields from every signal it leaves at its default action (a write to
    # a closed pipe's SIGPIPE, a kill): a test there would live through what
    # ends it anywhere else. The shell stays as that process instead, and
    # the command runs under it as it would under CTest.
    run = '"$@"' if ISOLATION else 'exec "$@"'
    return ISOLATION + ["sh", "-c", f'ulimit -v {ADDRESS_SPACE_KIB} 2>/dev/null; {run}', "sh", *command]


def end_leftovers(build):
    """Ends what a mutant's tests left running outside their process groups
    (a helper a broken reaper let go, spinning): every process whose
    program lies in `build`."""
    out = subprocess.run(["ps", "-A", "-o", "pid=", "-o", "args="], capture_output=True, text=True).stdout
    prefix = build.rstrip(os.sep) + os.sep
    for line in out.splitlines():
        pid, _, args = line.strip().partition(" ")
        if args.strip().startswith(prefix) and pid.isdigit() and int(pid) != os.getpid():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


def run_test(test, timeout):
    """Runs one CTest test as CTest would; True when it passes."""
    env = dict(os.environ)
    for pair in test["env"]:
        k, _, v = pair.partition("=")
        env[k] = v
    try:
        p = subprocess.Popen(limited(test["command"]), cwd=test["cwd"], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    except OSError:
        return False
    with RUNNING_LOCK:
        RUNNING.add(p.pid)
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_group(p.pid)
        p.communicate()
        return False
    finally:
        # What the test left in its group (a hung child) goes with it.
        kill_group(p.pid)
        with RUNNING_LOCK:
            RUNNING.discard(p.pid)
    text = out.decode("utf-8", "replace")
    passed = p.returncode == 0
    if test["pass_regex"]:
        passed = any(re.search(r, text) for r in test["pass_regex"])
    if test["fail_regex"] and any(re.search(r, text) for r in test["fail_regex"]):
        passed = False
    return passed != test["will_fail"]


# --- coverage per test ------------------------------------------------------------

def object_of(database, build):
    """Each compiled source, absolute, to its object path (absolute)."""
    objects = {}
    for e in database:
        file = os.path.normpath(os.path.join(e["directory"], e["file"]))
        output = e.get("output")
        if output is None:
            args = e.get("arguments") or shlex.split(e["command"])
            output = args[args.index("-o") + 1]
        objects[file] = os.path.normpath(os.path.join(e["directory"], output))
    return objects


GCOV_FLUSH = """\
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
extern "C" {
void __gcov_dump(void);
int __real_raise(int);
// Only a raise that ends the process writes them: gcov writes a process's
// counters once, so one that stops itself (SIGSTOP), raises a signal it
// handles or one it blocks (which stays pending) would lose the lines it
// runs after.
static int ends_the_process(int number) {
  struct sigaction now;
  if (sigaction(number, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return 0;
  sigset_t blocked;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, number) == 1) return 0;
  switch (number) {
    case SIGCHLD: case SIGCONT: case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU: case SIGURG:
    case SIGWINCH:
      return 0;
    default:
      return 1;
  }
}
int __wrap_raise(int number) {
  if (ends_the_process(number)) __gcov_dump();
  return __real_raise(number);
}
// The process whose counters these are: this one, or the child of a fork
// (vfork runs no fork handlers). A child of vfork shares its parent's
// counters: writing them there would mark them written for the parent.
static pid_t owner;
static void forked() { owner = getpid(); }
__attribute__((constructor)) static void started() {
  owner = getpid();
  pthread_atfork(nullptr, nullptr, forked);
}
[[noreturn]] void __real__exit(int);
[[noreturn]] void __wrap__exit(int status) {
  if (getpid() == owner) __gcov_dump();
  __real__exit(status);
}
}
"""


def coverage(args, library, log):
    """{"tests": {name: {file: [lines]}}, "lines": {file: [instrumented lines]},
    "seconds": {name: s}} from one run of each test alone."""
    library = sorted(library)
    work = args.work
    build = os.path.join(work, "coverage")
    cache = os.path.join(work, "coverage.json")
    digest = tree_digest(args.source, {work})
    if os.path.exists(cache):
        with open(cache, encoding="utf-8") as f:
            data = json.load(f)
        if data.get("digest") == digest and data.get("library") == sorted(library):
            say("coverage: the tree is unchanged, the last run's coverage holds")
            return data
    # The list is named by its content, so that another list changes every
    # compile line and the build compiles anew.
    files = "\n".join(os.path.join(args.source, rel) for rel in library)
    listing = os.path.join(work, f"library-{hashlib.sha256(files.encode()).hexdigest()[:12]}.txt")
    with open(listing, "w", encoding="utf-8") as f:
        f.write(files)
    launcher = f"{sys.executable};{os.path.abspath(__file__)};--launch;{listing};--"
    started = time.time()
    # gcov writes its counters at exit: a process that raises a signal (the
    # suite, stopped by one, dies by it) writes them first, and so does one
    # that ends by _exit (a test's forked child), unless it is a child of
    # vfork.
    flush = os.path.join(work, "gcov-flush.cpp")
    with open(flush, "w", encoding="utf-8") as f:
        f.write(GCOV_FLUSH)
    run_checked(["c++", "-c", "-O1", flush, "-o", flush + ".o"], "compiling the counters' flush", log)
    link = f"--coverage {flush}.o -Wl,--wrap=raise -Wl,--wrap=_exit"
    run_checked(["cmake", "-S", args.source, "-B", build, "-G", "Ninja", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                 *args.cmake_arg, "-DCMAKE_BUILD_TYPE=Debug", f"-DCMAKE_CXX_COMPILER_LAUNCHER={launcher}",
                 f"-DCMAKE_EXE_LINKER_FLAGS={link}", "-DCMAKE_SHARED_LINKER_FLAGS=--coverage"],
                f"configuring {build}", log)
    run_checked(["cmake", "--build", build, "-j", str(args.jobs)], f"building {build}", log)
    objects = object_of(compile_database(build), build)
    gcda = {}
    for rel in library:
        obj = objects.get(os.path.join(args.source, rel))
        if obj is None:
            fail(f"{rel} is not compiled by the build")
        gcda[rel] = os.path.splitext(obj)[0] + ".gcda"
    by_path = {os.path.join(args.source, rel): rel for rel in library}
    tests = list_tests(build, args.source)
    say(f"coverage: built in {time.time() - started:.0f} s; running {len(tests)} tests one by one")
    env_error = os.path.join(work, "gcov-errors.txt")
    data = {"digest": digest, "library": sorted(library), "tests": {}, "lines": {}, "seconds": {},
            "names": {key: test["name"] for key, test in tests.items()}}
    instrumented = {rel: set() for rel in library}
    functions = {rel: set() for rel in library}
    for name, test in tests.items():
        for path in gcda.values():
            if os.path.exists(path):
                os.remove(path)
        test = dict(test, env=test["env"] + [f"GCOV_ERROR_FILE={env_error}"])
        t0 = time.time()
        run_test(test, test["timeout"])
        data["seconds"][name] = time.time() - t0
        present = [p for p in gcda.values() if os.path.exists(p)]
        reached = {}
        if present:
            out = subprocess.run(["gcov", "--json-format", "--stdout", *present], capture_output=True,
                                 text=True, cwd=build).stdout
            for line in out.splitlines():
                if not line.startswith("{"):
                    continue
                for f in json.loads(line)["files"]:
                    rel = by_path.get(os.path.normpath(os.path.join(build, f["file"])))
                    if rel is None:
                        continue
                    for entry in f["lines"]:
                        instrumented[rel].add(entry["line_number"])
                        if entry["count"] > 0:
                            reached.setdefault(rel, set()).add(entry["line_number"])
                    for fn in f.get("functions", []):
                        functions[rel].add((fn["start_line"], fn["end_line"]))
        data["tests"][name] = {rel: sorted(lines) for rel, lines in reached.items()}
    data["lines"] = {rel: sorted(lines) for rel, lines in instrumented.items()}
    data["functions"] = {rel: sorted(spans) for rel, spans in functions.items()}
    with open(cache, "w", encoding="utf-8") as f:
        json.dump(data, f)
    say(f"coverage: {len(tests)} tests in {time.time() - started:.0f} s")
    return data


# --- mutants ------------------------------------------------------------------

def load_clang():
    try:
        import clang.cindex as ci  # noqa: F401
    except ImportError:
        # Debian's python3-clang-16 lives with the system's Python.
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import clang.cindex as ci  # noqa: F401
        except ImportError:
            fail("needs libclang's Python bindings (Debian: python3-clang-16 libclang-16-dev)")
    import clang.cindex as ci
    for name in ("libclang-16.so.1", "libclang-16.so", "libclang.so.1", "libclang.so"):
        for d in ("/usr/lib/llvm-16/lib", "/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu"):
            if os.path.exists(os.path.join(d, name)):
                ci.Config.set_library_file(os.path.join(d, name))
                return ci
    return ci


RELATIONAL = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
ARITHMETIC = {"+": "-", "-": "+", "+=": "-=", "-=": "+=", "&&": "||", "||": "&&"}
# Statement calls whose removal is an assignment's or a step's, not a call's.
KEPT_OPERATOR_CALLS = {"operator=", "operator++", "operator--", "operator+=", "operator-=",
                       "operator|=", "operator&=", "operator^=", "operator*=", "operator/=",
                       "operator<<=", "operator>>="}


class Mutant:
    def __init__(self, rel, start, end, replacement, description, text):
        self.rel, self.start, self.end = rel, start, end
        self.replacement = replacement
        self.description = description
        self.line = text.count(b"\n", 0, start) + 1
        self.last_line = text.count(b"\n", 0, max(start, end - 1)) + 1
        bol = text.rfind(b"\n", 0, start) + 1
        eol = text.find(b"\n", start)
        self.line_text = text[bol:eol if eol >= 0 else len(text)].decode("utf-8", "replace").strip()
        self.key = None

    def lines(self):
        return range(self.line, self.last_line + 1)

    def apply(self, text):
        return text[:self.start] + self.replacement.encode() + text[self.end:]


def short(text, limit=60):
    text = " ".join(text.split())
    return text if len(text) <= limit else text[:limit - 3] + "..."


def integer_variants(spelling):
    m = re.fullmatch(r"(0[xX][0-9a-fA-F']+|0[bB][01']+|[0-9']+)([uUlLzZ]*)", spelling)
    if not m:
        return []
    digits, suffix = m.group(1).replace("'", ""), m.group(2)
    if digits[:2] in ("0x", "0X"):
        value, form = int(digits, 16), (lambda v: digits[:2] + format(v, "X" if any(c in "ABCDEF" for c in digits) else "x"))
    elif digits[:2] in ("0b", "0B"):
        value, form = int(digits[2:], 2), (lambda v: digits[:2] + format(v, "b"))
    elif len(digits) > 1 and digits[0] == "0":
        value, form = int(digits, 8), (lambda v: "0" + format(v, "o"))
    else:
        value, form = int(digits), str
    out = [form(value + 1) + suffix]
    if value > 0:
        out.append(form(value - 1) + suffix)
    return out


def find_mutants(ci, rel, path, arguments):
    """The mutants of one file, from its syntax: none in comments, strings or
    what a macro expands to (each change must match the file's own text)."""
    with open(path, "rb") as f:
        text = f.read()
    index = ci.Index.create()
    tu = index.parse(path, args=arguments + ["-Wno-unknown-warning-option"])
    for d in tu.diagnostics:
        if d.severity >= ci.Diagnostic.Error:
            say(f"note: libclang: {rel}: {d.spelling}")
            break
    found = {}
    K = ci.CursorKind

    def in_file(c):
        e = c.extent
        return (e.start.file is not None and e.end.file is not None and e.start.file.name == path
                and e.end.file.name == path and e.start.offset < e.end.offset)

    def add(start, end, original, replacement, description):
        if text[start:end].decode("utf-8", "replace") != original:
            return  # a macro's expansion, or a token not where the syntax says
        m = Mutant(rel, start, end, replacement, description, text)
        found.setdefault((start, end, replacement), m)

    def tokens(c):
        return [t for t in tu.get_tokens(extent=c.extent)
                if t.location.file is not None and t.location.file.name == path]

    def operator_token(c, lhs):
        for t in tokens(c):
            if t.extent.start.offset >= lhs.extent.end.offset and t.kind == ci.TokenKind.PUNCTUATION:
                return t
        return None

    def negate(start, end):
        original = text[start:end].decode("utf-8", "replace")
        add(start, end, original, f"!({original})", f"{short(original)} negated")

    def parenthesised(c, keyword_index=0):
        """The tokens between the parentheses after the statement's keyword."""
        ts = tokens(c)
        i = keyword_index
        while i < len(ts) and ts[i].spelling != "(":
            if ts[i].spelling == "constexpr":
                return None
            i += 1
        depth, inner = 0, []
        for t in ts[i:]:
            if t.spelling in "([{" and t.kind == ci.TokenKind.PUNCTUATION:
                depth += 1
                if depth == 1:
                    continue
            elif t.spelling in ")]}" and t.kind == ci.TokenKind.PUNCTUATION:
                depth -= 1
                if depth == 0:
                    return inner
            inner.append((t, depth))
        return None

    def span(ts):
        return ts[0].extent.start.offset, ts[-1].extent.end.offset

    def walk(c, parents):
        kind = c.kind
        children = list(c.get_children())
        if kind == K.BINARY_OPERATOR and len(children) == 2:
            lhs, rhs = children
            t = operator_token(c, lhs)
            if t is not None:
                op = t.spelling
                both_pointers = (lhs.type.get_canonical().kind == ci.TypeKind.POINTER
                                 and rhs.type.get_canonical().kind == ci.TypeKind.POINTER)
                new = RELATIONAL.get(op) or (None if both_pointers else ARITHMETIC.get(op))
                if new:
                    add(t.extent.start.offset, t.extent.end.offset, op, new, f"{op} -> {new}")
        elif kind == K.COMPOUND_ASSIGNMENT_OPERATOR and len(children) == 2:
            t = operator_token(c, children[0])
            if t is not None and t.spelling in ARITHMETIC:
                new = ARITHMETIC[t.spelling]
                add(t.extent.start.offset, t.extent.end.offset, t.spelling, new, f"{t.spelling} -> {new}")
        elif kind == K.CALL_EXPR and c.spelling in (f"operator{op}" for op in RELATIONAL):
            op = c.spelling[len("operator"):]
            for child in children:
                if child.spelling == c.spelling and in_file(child):
                    e = child.extent
                    add(e.start.offset, e.end.offset, op, RELATIONAL[op], f"{op} -> {RELATIONAL[op]}")
        elif kind in (K.IF_STMT, K.WHILE_STMT):
            inner = parenthesised(c)
            if inner:
                top = [i for i, (t, d) in enumerate(inner) if d == 1 and t.spelling == ";"]
                cond = [t for t, _ in inner[top[-1] + 1:]] if top else [t for t, _ in inner]
                declares = any(ch.kind == K.VAR_DECL and ch.extent.start.offset >= cond[0].extent.start.offset
                               for ch in children) if cond else True
                if cond and not declares:
                    negate(*span(cond))
        elif kind == K.FOR_STMT:
            inner = parenthesised(c)
            if inner:
                top = [i for i, (t, d) in enumerate(inner) if d == 1 and t.spelling == ";"]
                if len(top) == 2:
                    cond = [t for t, _ in inner[top[0] + 1:top[1]]]
                    if cond:
                        negate(*span(cond))
        elif kind == K.DO_STMT and children and in_file(children[-1]):
            e = children[-1].extent
            negate(e.start.offset, e.end.offset)
        elif kind == K.CONDITIONAL_OPERATOR and children and in_file(children[0]):
            e = children[0].extent
            negate(e.start.offset, e.end.offset)
        elif kind == K.INTEGER_LITERAL and in_file(c):
            if not any(p.kind == K.STATIC_ASSERT for p in parents):
                ts = tokens(c)
                if len(ts) == 1:
                    for new in integer_variants(ts[0].spelling):
                        e = ts[0].extent
                        add(e.start.offset, e.end.offset, ts[0].spelling, new, f"{ts[0].spelling} -> {new}")
        elif kind == K.RETURN_STMT and children:
            value = children[0]
            while value.kind == K.UNEXPOSED_EXPR and len(list(value.get_children())) == 1:
                value = next(value.get_children())
            if value.kind == K.CXX_BOOL_LITERAL_EXPR and in_file(value):
                ts = tokens(value)
                if len(ts) == 1 and ts[0].spelling in ("true", "false"):
                    new = "false" if ts[0].spelling == "true" else "true"
                    e = ts[0].extent
                    add(e.start.offset, e.end.offset, ts[0].spelling, new, f"return {ts[0].spelling} -> {new}")
        elif kind in (K.BREAK_STMT, K.CONTINUE_STMT) and in_file(c):
            word = "break" if kind == K.BREAK_STMT else "continue"
            nearest = next((p.kind for p in reversed(parents)
                            if p.kind in (K.SWITCH_STMT, K.FOR_STMT, K.WHILE_STMT, K.DO_STMT,
                                          K.CXX_FOR_RANGE_STMT)), None)
            # A switch's case falls through to the next only when it says so.
            new = "[[fallthrough]]" if nearest == K.SWITCH_STMT and word == "break" else "{}"
            add(c.extent.start.offset, c.extent.start.offset + len(word), word, new, f"{word} removed")
        if kind == K.COMPOUND_STMT:
            for s in children:
                call = s
                while call.kind == K.UNEXPOSED_EXPR and len(list(call.get_children())) == 1:
                    call = next(call.get_children())
                if (call.kind == K.CALL_EXPR and in_file(s) and call.spelling not in KEPT_OPERATOR_CALLS
                        and call.spelling):
                    e = s.extent
                    original = text[e.start.offset:e.end.offset].decode("utf-8", "replace")
                    add(e.start.offset, e.end.offset, original, "static_cast<void>(0)",
                        f"call {short(original)} removed")
        for child in children:
            if child.location.file is None or child.location.file.name == path or kind != K.TRANSLATION_UNIT:
                walk(child, parents + [c])

    walk(tu.cursor, [])
    mutants = sorted(found.values(), key=lambda m: (m.start, m.end, m.replacement))
    seen = {}
    for m in mutants:
        base = f"{m.rel}|{m.description}|{m.line_text}"
        seen[base] = seen.get(base, 0) + 1
        m.key = f"{base}|{seen[base]}"
    return mutants


def clang_arguments(entry, path):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "--coverage") or os.path.normpath(os.path.join(entry["directory"], a)) == path:
            continue
        out.append(a)
    return out


def changed_lines(source, rev):
    """{rel: set(lines)} changed in the working tree since `rev`."""
    top = subprocess.run(["git", "-C", source, "rev-parse", "--show-toplevel"], capture_output=True,
                         text=True, check=True).stdout.strip()
    diff = subprocess.run(["git", "-C", source, "diff", "-U0", "--no-color", "--relative", rev, "--"],
                          capture_output=True, text=True)
    if diff.returncode != 0:
        fail(f"git diff {rev}: {diff.stderr.strip()}")
    del top
    out, current = {}, None
    for line in diff.stdout.splitlines():
        if line.startswith("+++ "):
            current = line[6:] if line.startswith("+++ b/") else None
        elif line.startswith("@@") and current:
            m = re.match(r"@@ -\S+ \+(\d+)(?:,(\d+))? @@", line)
            start, count = int(m.group(1)), int(m.group(2) or "1")
            out.setdefault(current, set()).update(range(start, start + count))
    return out


# --- equivalent mutants ---------------------------------------------------------

EQUIVALENT = re.compile(r"^- `([^`]+)`, `(.*?)`, (.+?) — (.+)$")


def equivalents(path):
    """{(file, change, line text)}: the mutants a page lists as equivalent, a
    line each as `- \\`FILE\\`, \\`LINE TEXT\\`, CHANGE; CHANGE... — REASON`."""
    out = set()
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = EQUIVALENT.match(line.rstrip("\n"))
                if m:
                    for change in m.group(3).split("; "):
                        out.add((m.group(1), change, m.group(2)))
    return out


# --- running -----------------------------------------------------------------------

class Copy:
    def __init__(self, args, n, library):
        self.root = os.path.join(args.work, f"copy-{n}")
        self.src = os.path.join(self.root, "src")
        self.build = os.path.join(self.root, "build")
        self.log = os.path.join(self.root, "build.log")
        self.args = args
        self.library = library

        os.makedirs(self.root, exist_ok=True)
        self.env = dict(os.environ)
        self.extra = [f"-DCMAKE_BUILD_TYPE={args.build_type}"]
        if shutil.which("ccache"):
            # The copies' compile lines differ only in their paths.
            self.env.update(CCACHE_BASEDIR=self.root, CCACHE_NOHASHDIR="1")
            self.extra.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")

    def configure(self):
        mirror(self.args.source, self.src, {self.args.work})
        if not os.path.exists(os.path.join(self.build, "CMakeCache.txt")):
            run_checked(["cmake", "-S", self.src, "-B", self.build, "-G", "Ninja",
                         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *self.args.cmake_arg, *self.extra],
                        f"configuring {self.build}", self.log, env=self.env)

    def prepare(self, jobs):
        self.configure()
        run_checked(["cmake", "--build", self.build, "-j", str(jobs)], f"building {self.build}", self.log,
                    env=self.env)
        objects = object_of(compile_database(self.build), self.build)
        self.objects = {rel: os.path.relpath(objects[os.path.join(self.src, rel)], self.build) for rel in self.library}
        self.tests = list_tests(self.build, self.src)

    def ninja(self, target=None):
        command = ["cmake", "--build", self.build, "-j", str(self.args.build_jobs)]
        if target:
            command += ["--target", target]
        with open(self.log, "ab") as out:
            p = subprocess.Popen(limited(command), stdout=out, stderr=subprocess.STDOUT, env=self.env,
                                 stdin=subprocess.DEVNULL, start_new_session=True)
            with RUNNING_LOCK:
                RUNNING.add(p.pid)
            try:
                # A build runs the test programs to list their tests: a
                # mutant can make that hang.
                return p.wait(timeout=300)
            except subprocess.TimeoutExpired:
                kill_group(p.pid)
                p.wait()
                return 1
            finally:
                with RUNNING_LOCK:
                    RUNNING.discard(p.pid)

    def write(self, rel, data):
        path = os.path.join(self.src, rel)
        obj = os.path.join(self.build, self.objects[rel])
        with open(path, "wb") as f:
            f.write(data)
        # Newer than the object even within one tick of the clock.
        stamp = max(time.time_ns(), os.stat(obj).st_mtime_ns + 1 if os.path.exists(obj) else 0)
        os.utime(path, ns=(stamp, stamp))


def compiles(copy, mutant, original):
    """Whether the mutant's object builds; None when the copy does not build
    the original either (a build that could not run, the disk full): that
    says nothing of the mutant."""
    obj = copy.objects[mutant.rel].replace(os.sep, "/")
    copy.write(mutant.rel, mutant.apply(original))
    if copy.ninja(obj) == 0:
        return True
    copy.write(mutant.rel, original)
    return False if copy.ninja(obj) == 0 else None


def evaluate(copy, mutant, original, tests, seconds, factor):
    """"killed" (with the test), "survived", "dropped" (does not compile),
    or None (undecided: the copy would not build)."""
    try:
        built = compiles(copy, mutant, original)
        if built is None:
            return None, "the copy does not build the original"
        if not built:
            return "dropped", "does not compile"
        if copy.ninja() != 0:
            return "killed", "the build (a program it runs to list its tests fails or hangs)"
        chosen = [copy.tests[name] for name in tests if name in copy.tests]
        limits = [min(t["timeout"], factor * seconds.get(name, 10.0) + 5.0)
                  for name, t in zip([n for n in tests if n in copy.tests], chosen)]
        # A few at a time: most tests wait more than they compute.
        for i in range(0, len(chosen), copy.args.test_jobs):
            batch = list(zip(chosen[i:i + copy.args.test_jobs], limits[i:i + copy.args.test_jobs]))
            if len(batch) == 1:
                passed = [run_test(*batch[0])]
            else:
                with concurrent.futures.ThreadPoolExecutor(len(batch)) as pool:
                    passed = list(pool.map(lambda b: run_test(*b), batch))
            for (test, _), ok in zip(batch, passed):
                if not ok:
                    return "killed", test["name"]
        return "survived", None
    finally:
        end_leftovers(copy.build)
        copy.write(mutant.rel, original)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--launch":
        launch(sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description="Mutation testing of the library against the self-tests.")
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the project's tree (default: this checkout)")
    parser.add_argument("--work", help="work directory (default: SOURCE/build/mutants)")
    parser.add_argument("--library", action="append", default=[],
                        help="a library file (relative to SOURCE) to mutate; repeatable (default: every .cpp under src/ the build compiles)")
    parser.add_argument("--changed", metavar="REV", help="only the lines changed since REV (git diff REV)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="processors to use")
    parser.add_argument("--test-jobs", type=int, default=1,
                        help="tests of one mutant run at once (most wait more than they compute)")
    parser.add_argument("--cmake-arg", action="append", default=[], help="a cmake option for every build")
    parser.add_argument("--build-type", default="RelWithDebInfo", help="CMAKE_BUILD_TYPE of the mutants' builds")
    parser.add_argument("--timeout-factor", type=float, default=3.0,
                        help="a test's limit: this many times its time in the coverage run, plus 5 s")
    parser.add_argument("--equivalents", help="page listing the equivalent mutants (default: SOURCE/docs/development.md)")
    parser.add_argument("--again", action="store_true",
                        help="keep the last run's results and run only its survivors again")
    parser.add_argument("--resume", action="store_true",
                        help="keep every result of the last run (one cut short) and run only what it had not decided")
    parser.add_argument("--unisolated", action="store_true",
                        help="run the tests without a PID namespace of their own (only for code that signals no process)")
    parser.add_argument("--list", action="store_true", help="list the mutants and stop")
    parser.add_argument("--report", action="store_true",
                        help="print the survivors and the table of the last run (one cut short too) and stop")
    args = parser.parse_args()
    args.source = os.path.abspath(args.source)
    args.work = os.path.abspath(args.work or os.path.join(args.source, "build", "mutants"))
    if args.equivalents is None:
        args.equivalents = os.path.join(args.source, "docs", "development.md")
    os.makedirs(args.work, exist_ok=True)
    inspecting = args.report or args.list
    if not inspecting:
        # Two runs in one work directory write the same copies' sources:
        # each would take the other's mutant for its own.
        held = open(os.path.join(args.work, "lock"), "w")
        try:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            fail(f"another run uses {args.work}; wait for it, or give --work another directory")
        args.held_lock = held
    started = time.time()
    # --report and --list read what a run may be writing: they configure a
    # copy of their own and keep their own log, leaving a run's copies be.
    log = os.path.join(args.work, "inspect.log" if inspecting else "build.log")
    open(log, "w").close()
    ci = load_clang()
    prefix = isolation()
    if prefix is None and not args.unisolated and not args.list and not args.report:
        fail("cannot run the tests in a PID namespace of their own (Linux's unshare), where a mutant that "
             "signals process groups reaches only them; --unisolated runs them as they are, for a library "
             "that signals no process")
    ISOLATION[:] = prefix or []

    # The library's files, and their compile lines, from a plain configure.
    copies = [] if inspecting else [Copy(args, n, []) for n in range(max(1, args.jobs))]
    first = Copy(args, "inspect", []) if inspecting else copies[0]
    first.configure()
    database = {os.path.normpath(os.path.join(e["directory"], e["file"])): e for e in compile_database(first.build)}
    if args.library:
        library = list(dict.fromkeys(os.path.normpath(p) for p in args.library))
    else:
        library = sorted(os.path.relpath(p, first.src) for p in database
                         if os.path.relpath(p, first.src).startswith("src" + os.sep) and p.endswith(".cpp"))
    all_files = list(library)
    changed = changed_lines(args.source, args.changed) if args.changed else None
    if changed is not None:
        library = [rel for rel in library if rel in changed]

    mutants = []
    for rel in library:
        entry = database.get(os.path.join(first.src, rel))
        if entry is None:
            fail(f"{rel} is not compiled by the build")
        path = os.path.join(args.source, rel)
        ms = find_mutants(ci, rel, path, clang_arguments(entry, os.path.join(first.src, rel)))
        if changed is not None:
            ms = [m for m in ms if any(line in changed[rel] for line in m.lines())]
        mutants += ms
    say(f"mutants: {len(mutants)} in {len(library)} files")
    if args.list:
        for m in mutants:
            say(f"{m.rel}:{m.line}: {m.description}  in  {m.line_text}")
        return
    if not mutants:
        say("mutants: nothing to do")
        return

    cache = os.path.join(args.work, "coverage.json")
    if args.report:
        if not os.path.exists(cache):
            fail(f"no run in {args.work} has measured its coverage yet: nothing to report")
        with open(cache, encoding="utf-8") as f:
            cov = json.load(f)
    else:
        cov = coverage(args, all_files, log)
    seconds = cov["seconds"]
    reach = {}  # (file, line) -> tests reaching it
    for name, files in cov["tests"].items():
        for rel, lines in files.items():
            for line in lines:
                reach.setdefault((rel, line), []).append(name)
    focus = {(name, rel): len(lines) for name, files in cov["tests"].items() for rel, lines in files.items()}

    total = {name: sum(len(lines) for lines in files.values()) for name, files in cov["tests"].items()}
    plans = {}
    for m in mutants:
        instrumented = set(cov["lines"].get(m.rel, [])) & set(m.lines())
        if instrumented:
            names = {n for line in instrumented for n in reach.get((m.rel, line), [])}
            if not names:
                # gcov can count a line that the compiler folded away (a
                # branch on a constant) as never run: then the tests that
                # run its function.
                spans = [(a, b) for a, b in cov.get("functions", {}).get(m.rel, []) if a <= m.line <= b]
                if spans:
                    a, b = min(spans, key=lambda span: span[1] - span[0])
                    names = {n for line in range(a, b + 1) for n in reach.get((m.rel, line), [])}
        else:
            # No counter on its lines (a constant, say): what it changes is
            # used in its own file, so every test that reaches the file.
            names = {n for n, files in cov["tests"].items() if m.rel in files}
        # The tests of the file's own facility first (most of what they reach
        # is in it), and the quick before the slow: a mutant dies sooner.
        plans[m.key] = sorted(names, key=lambda n: (-round(focus.get((n, m.rel), 0) / max(1, total.get(n, 1)), 1),
                                                    seconds.get(n, 0), n))

    results_path = os.path.join(args.work, "results.jsonl")
    results = {}
    if args.report:
        # What the last run decided, a run cut short included; nothing runs.
        if os.path.exists(results_path):
            with open(results_path, encoding="utf-8") as f:
                for line in f:
                    r = json.loads(line)
                    results[r["key"]] = r
        return report(args, mutants, results, plans, focus, reach, cov, 0.0)
    if (args.again or args.resume) and os.path.exists(results_path):
        with open(results_path, encoding="utf-8") as f:
            for line in f:
                r = json.loads(line)
                # Another file's survivors stay what they were.
                if r["status"] != "survived" or args.resume or r["file"] not in library:
                    results[r["key"]] = r
    with open(results_path, "w", encoding="utf-8") as f:
        for r in results.values():
            f.write(json.dumps(r) + "\n")
    todo = [m for m in mutants if m.key not in results]

    for c in copies:
        c.library = sorted({m.rel for m in mutants})
    say(f"copies: building {len(copies)}")
    for c in copies:
        c.prepare(args.jobs)
    args.build_jobs = 1
    # The tests fail on no mutant here first, or they would kill every mutant.
    needed = sorted({n for names in plans.values() for n in names}, key=lambda n: -seconds.get(n, 0))
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        baseline = dict(zip(needed, pool.map(
            lambda n: run_test(first.tests[n], first.tests[n]["timeout"]) if n in first.tests else False, needed)))
    # A test that failed beside the others gets one more try alone.
    for n in [n for n, ok in baseline.items() if not ok and n in first.tests]:
        baseline[n] = run_test(first.tests[n], first.tests[n]["timeout"])
    broken = sorted(n for n, ok in baseline.items() if not ok)
    for n in broken:
        say(f"note: {cov['names'].get(n, n)} fails without a mutant; it decides nothing")
    for key in plans:
        plans[key] = [n for n in plans[key] if baseline.get(n)]

    say(f"mutants: running {len(todo)} on {len(copies)} copies ({time.time() - started:.0f} s so far)")
    originals = {}
    for rel in {m.rel for m in mutants}:
        with open(os.path.join(args.source, rel), "rb") as f:
            originals[rel] = f.read()
    work = queue.Queue()
    # Files in the order given (--library), else by name.
    order = {rel: i for i, rel in enumerate(library)}
    for m in sorted(todo, key=lambda m: (order.get(m.rel, 0), m.start)):
        work.put(m)
    lock = threading.Lock()
    done = [0]

    def worker(copy):
        while not STOPPING.is_set():
            try:
                m = work.get_nowait()
            except queue.Empty:
                return
            t0 = time.time()
            if plans[m.key]:
                status, by = evaluate(copy, m, originals[m.rel], plans[m.key], seconds, args.timeout_factor)
            else:
                # No test reaches it: whether it compiles is all there is to find out.
                built = compiles(copy, m, originals[m.rel])
                copy.write(m.rel, originals[m.rel])
                status, by = {True: ("survived", None), False: ("dropped", "does not compile"),
                              None: (None, "the copy does not build the original")}[built]
            if STOPPING.is_set():
                return  # its tests were cut short: undecided
            if status is None:
                # Left undecided, for --resume: counting it as not compiling
                # would hide a mutant behind a build that could not run.
                warn(f"{m.rel}:{m.line}: {m.description}: undecided, as {by} (see {copy.log})")
                continue
            r = {"key": m.key, "file": m.rel, "line": m.line, "change": m.description, "text": m.line_text,
                 "status": status, "by": by, "tests": len(plans[m.key]), "seconds": round(time.time() - t0, 1)}
            with lock:
                results[m.key] = r
                with open(results_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(r) + "\n")
                done[0] += 1
                if done[0] % 25 == 0 or done[0] == len(todo):
                    say(f"  {done[0]}/{len(todo)} ({time.time() - started:.0f} s)")

    threads = [threading.Thread(target=worker, args=(c,), daemon=True) for c in copies]
    try:
        for t in threads:
            t.start()
        for t in threads:
            while t.is_alive():
                t.join(1)
    finally:
        # Stopped (Ctrl-C, SIGTERM) or done: no test goes on, and each copy's
        # tree is left as it was, for the next run's incremental builds.
        STOPPING.set()
        with RUNNING_LOCK:
            for pid in RUNNING:
                kill_group(pid)
        for t in threads:
            t.join(30)
        for c in copies:
            for rel, data in originals.items():
                with open(os.path.join(c.src, rel), "rb") as f:
                    if f.read() != data:
                        c.write(rel, data)

    return report(args, mutants, results, plans, focus, reach, cov, time.time() - started)


def nearest_test(m, plans, focus, reach, cov):
    """The test reaching the mutant's line that reaches least else in its file;
    for a line no test reaches, that of the nearest line one reaches."""
    names = plans.get(m.key) or []
    line = m.line
    if not names:
        reached = sorted({ln for (rel, ln) in reach if rel == m.rel}, key=lambda ln: abs(ln - m.line))
        if not reached:
            return "no test reaches this file"
        line = reached[0]
        names = reach[(m.rel, line)]
    best = cov["names"].get(min(names, key=lambda n: (focus.get((n, m.rel), 0), n)))
    return best if line == m.line or line in m.lines() else f"{best} (reaches line {line}; none reaches this one)"


def report(args, mutants, results, plans, focus, reach, cov, elapsed):
    known = equivalents(args.equivalents)
    table = {}
    survivors = []
    for m in mutants:
        r = results.get(m.key)
        if r is None:
            continue
        row = table.setdefault(m.rel, {"mutants": 0, "killed": 0, "equivalent": 0, "survived": 0, "dropped": 0})
        status = r["status"]
        if status == "survived" and (m.rel, m.description, m.line_text) in known:
            status = "equivalent"
        row[status] += 1
        if status != "dropped":
            row["mutants"] += 1
        if status == "survived":
            survivors.append(m)
    if survivors:
        say("\nSurvivors (file:line: change, in the line; the nearest test):")
        for m in survivors:
            say(f"{m.rel}:{m.line}: {m.description}\n    in: {m.line_text}\n    nearest test: "
                f"{nearest_test(m, plans, focus, reach, cov)}")
    say("\n| File | Mutants | Killed | Equivalent | Survived | Killed of the rest |")
    say("|---|---|---|---|---|---|")
    total = {"mutants": 0, "killed": 0, "equivalent": 0, "survived": 0, "dropped": 0}
    for rel in sorted(table):
        row = table[rel]
        for k in total:
            total[k] += row[k]
        say(table_row(f"`{rel}`", row))
    if len(table) > 1:
        say(table_row("all", total))
    undecided = {}
    for m in mutants:
        if m.key not in results:
            undecided[m.rel] = undecided.get(m.rel, 0) + 1
    if undecided:
        say("\nnot decided yet: " + ", ".join(f"{rel} ({n})" for rel, n in sorted(undecided.items())))
    say(f"\n{total['killed']} killed, {total['survived']} survived, {total['equivalent']} equivalent; "
        f"{total['dropped']} dropped (do not compile); {elapsed:.0f} s")
    return 1 if survivors else 0


def table_row(name, row):
    rest = row["mutants"] - row["equivalent"]
    # Rounded down: a share shown as 95 % is never below it.
    share = f"{100 * row['killed'] // rest} %" if rest else "-"
    return f"| {name} | {row['mutants']} | {row['killed']} | {row['equivalent']} | {row['survived']} | {share} |"


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
