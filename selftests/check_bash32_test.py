#!/usr/bin/env python3
"""Puts each construct bash 3.2 does not run back into a copy of the
project's scripts, one at a time: check_bash32.py must fail on it, naming
it and where it is. What bash 3.2 does run, written the ways that look
alike, must pass. Usage: check_bash32_test.py ROOT"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_bash32  # noqa: E402

# (what the finding must name, the script it goes into, the lines added)
REFUSED = [
    ("declare -A", "selftests/setup_test.sh", 'declare -A words=([brew]="brew install")'),
    ("declare -n", "scripts/setup.sh", 'set_out() { local -n out=$1; out=1; }'),
    ("declare -g", "scripts/setup.sh", 'set_global() { declare -g chosen=1; }'),
    ("mapfile", "scripts/platforms.sh", 'mapfile -t objects < <(object_files macos-x86_64)'),
    ("readarray", "scripts/platforms.sh", 'readarray -t objects <objects.txt'),
    ("${x,,}", "scripts/setup.sh", 'manager=${manager,,}'),
    ("${x,,}", "scripts/setup.sh", 'echo "${manager,}"'),
    ("${x^^}", "scripts/suite.sh", 'echo "${1^^}"'),
    ("${x@Q}", "scripts/selftest.sh", 'echo "running ${preset@Q}"'),
    ("wait -n", "fuzz/run.sh", 'wait -n'),
    ("[[ -v ]]", "scripts/setup.sh", 'if [[ -v TROV_SELFTEST_MOVED ]]; then return 0; fi'),
    ("[[ -v ]]", "scripts/setup.sh", '[ -v TROV_STAGE_LOG ] || return 0'),
    ("&>>", "scripts/selftest.sh", 'ctest --preset ci &>>build/ctest.log'),
    ("|&", "scripts/windows.sh", 'ctest --preset mingw |& tee build/mingw/ctest.log'),
    ("coproc", "scripts/windows.sh", 'coproc wineserver -f'),
    (";;&", "scripts/setup.sh", 'case $1 in brew) echo brew ;;& *) echo any ;; esac'),
    (";;&", "scripts/setup.sh", 'case $1 in brew) echo brew ;& apk) echo apk ;; esac'),
    ("negative subscript", "fuzz/run.sh", 'echo "${targets[-1]}"'),
    ("negative subscript", "fuzz/run.sh", 'unset "pids[-1]"'),
    ("{fd}>", "scripts/zig.sh", 'exec {lock}>"$cache_root/zig.lock"'),
    ("$BASHPID", "scripts/selftest.sh", 'echo "$BASHPID"'),
    ("$BASHPID", "scripts/selftest.sh", 'start=$EPOCHSECONDS'),
    ("shopt -s globstar", "scripts/tidy.sh", 'shopt -s nullglob globstar'),
    # The rows of the table of what failed on a Mac.
    ("${smoke[@]} may be empty", "scripts/bench.sh", 'exec "$build/bench/trov_bench" "${smoke[@]}"'),
    ("${extra[@]} may be empty", "scripts/tidy.sh", 'printf "%s\\n" "${extra[@]}"'),
    ("${words[@]} may be empty", "scripts/setup.sh", 'read -r -a words <<<"$1"\nfor w in "${words[@]}"; do :; done'),
    ("${gone[@]} may be empty", "scripts/setup.sh", 'gone=(a b)\nunset gone\necho "${gone[*]}"'),
    ("${listed[@]} may be empty", "scripts/setup.sh", 'listed=($(ls))\necho "${!listed[@]}"'),
]

# What bash 3.2 runs, however like the above it looks.
ACCEPTED = [
    'exec "$build/bench/trov_bench" ${smoke[@]+"${smoke[@]}"}',
    'echo "installing: ${missing[*]+${missing[*]}}"',
    'last=${PWD: -1}',
    'echo "$@" "$*" "${#missing[@]}"',
    'names=(a "$1" b)\nfor n in "${names[@]}"; do :; done',
    'case $1 in brew) echo brew ;; *) ;; esac',
    'make >log 2>&1 && wait "$pid" || true',
    'ls &>/dev/null; x=$(( ${#PWD} - 1 )); y=${PWD:0:1}',
    '# declare -A, mapfile, |& and "${none[@]}" in a comment',
    'grep -q "a|b" file # wait -n in a trailing comment',
    "python3 - <<'PY'\nimport sys; x = [1][-1]; print(sys.argv, '|&', 'mapfile')\nPY",
    'cat >"$f" <<EOF\ncoproc and ${x,,} in a stand-in script the test writes\nEOF',
    'sources=(*.sh); printf "%s\\n" "${sources[@]/%/.bak}"',
]


def copy_scripts(root, into):
    for name in check_bash32.shell_files(root):
        dest = os.path.join(into, name)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(os.path.join(root, name), dest)


def check(tree):
    run = subprocess.run([sys.executable, os.path.join(HERE, "check_bash32.py"), tree], capture_output=True, text=True)
    return run.returncode, run.stdout


def main():
    root = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        clean = os.path.join(work, "clean")
        copy_scripts(root, clean)
        status, out = check(clean)
        if status != 0:
            failures.append(f"the copy as it is fails:\n{out}")
        for i, (what, script, lines) in enumerate(REFUSED):
            tree = os.path.join(work, f"refused-{i}")
            shutil.copytree(clean, tree)
            path = os.path.join(tree, script)
            with open(path, encoding="utf-8") as f:
                line = f.read().count("\n") + 1
            with open(path, "a", encoding="utf-8") as f:
                f.write(lines + "\n")
            status, out = check(tree)
            named = [row for row in out.splitlines() if row.startswith(f"{script}:") and what in row]
            if status != 1 or not named:
                failures.append(f"{what} put back into {script} (line {line}): not found (status {status}):\n{out}")
        for i, lines in enumerate(ACCEPTED):
            tree = os.path.join(work, f"accepted-{i}")
            shutil.copytree(clean, tree)
            with open(os.path.join(tree, "scripts/setup.sh"), "a", encoding="utf-8") as f:
                f.write(lines + "\n")
            status, out = check(tree)
            if status != 0:
                failures.append(f"bash 3.2 runs this, yet it was refused:\n{lines}\n{out}")
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print(f"the bash 3.2 check: each of {len(REFUSED)} constructs put back is found; "
          f"{len(ACCEPTED)} look-alikes pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
