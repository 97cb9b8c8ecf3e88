#!/usr/bin/env bash
# scripts/mutants.sh on a tiny library (selftests/mutants/): of its two
# mutants the test kills one and the other, which changes nothing, survives
# and is named with its line, its change and the nearest test; listed as
# equivalent it no longer counts as a survivor; with --changed only the
# lines changed since a commit are mutated; --report leaves a run's copies and
# log as they are; a mutant whose copy cannot build is left undecided; two
# runs never share a work directory.
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=python3
if ! python3 -c 'import clang.cindex' 2>/dev/null && [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; fi
for tool in cmake ninja g++ gcov git flock; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: needs $tool"
    exit 77
  fi
done
if ! "$python" -c 'import clang.cindex' 2>/dev/null; then
  echo "skipped: needs libclang's Python bindings (Debian: python3-clang-16)"
  exit 77
fi
work=$(mktemp -d)
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
fixture="$work/fixture"
cp -R "$root/selftests/mutants" "$fixture"

mutants() {  # ARG...: sets out and status
  out=$(bash "$root/scripts/mutants.sh" --source "$fixture" --work "$work/run" --jobs 2 "$@" 2>&1)
  status=$?
}
has() {  # WHAT TEXT
  grep -qF -- "$2" <<<"$out" || fail "$1: no '$2' in:
$out"
}

mutants
[ "$status" -eq 1 ] || fail "a survivor: exit status $status, not 1"
has "both mutants" "mutants: 2 in 1 files"
has "the killed and the survivor" "1 killed, 1 survived, 0 equivalent; 0 dropped"
has "the survivor's place and change" "src/larger.cpp:4: > -> >="
has "the survivor's line" "in: int larger(int a, int b) { return a > b ? a : b; }"
has "the survivor's nearest test" "nearest test: larger_picks_the_larger"
has "the table" '| `src/larger.cpp` | 2 | 1 | 0 | 1 | 50 % |'
if grep -q "negated" <<<"$out"; then fail "the killed mutant is listed as a survivor: $out"; fi

# A build that cannot run after the copies were made (here a compiler that
# stops compiling once it has built the copy's object again, as each run
# begins) says nothing of the mutant: it stays undecided, for --resume, and
# is not counted as one that does not compile.
cat >"$work/g++" <<EOF
#!/bin/sh
case " \$* " in *" -c "*) compiles=1 ;; *) compiles= ;; esac
if [ -n "\$compiles" ] && [ -e "$work/broken" ]; then
  [ -e "$work/broken.used" ] && exit 1
  : >"$work/broken.used"
fi
exec g++ "\$@"
EOF
chmod +x "$work/g++"
broken() {  # ARG...: the tool with that compiler, uncached, in a work directory of its own
  out=$(CCACHE_DISABLE=1 bash "$root/scripts/mutants.sh" --source "$fixture" --work "$work/run-broken" --jobs 1 \
    "--cmake-arg=-DCMAKE_CXX_COMPILER=$work/g++" "$@" 2>&1)
  status=$?
}
broken
has "before the compiler stops" "1 killed, 1 survived, 0 equivalent; 0 dropped"
touch "$work/broken"
broken --again
has "an undecided mutant's warning" "src/larger.cpp:4: > -> >=: undecided, as the copy does not build the original"
has "an undecided mutant is not dropped" "0 dropped"
if grep -qF "1 survived" <<<"$out"; then fail "an undecided mutant is counted as decided: $out"; fi
rm -f "$work/broken"
# A second run in a work directory that one uses is refused before it
# touches anything.
(
  exec 9>"$work/run-broken/lock"
  flock -n 9 || exit 1
  out=$(bash "$root/scripts/mutants.sh" --source "$fixture" --work "$work/run-broken" --jobs 1 --again 2>&1)
  status=$?
  [ "$status" -eq 2 ] || echo "status $status"
  grep -qF "another run uses $work/run-broken" <<<"$out" || echo "$out"
) >"$work/second" 2>&1 || echo "cannot hold the lock" >>"$work/second"
[ -s "$work/second" ] && fail "a second run in a used work directory: $(cat "$work/second")"
# --report reads what a run may be writing: a mutant in a copy's source and
# the run's log stay as they are.
echo '// a mutant under way' >>"$work/run/copy-0/src/src/larger.cpp"
echo 'a build under way' >"$work/run/build.log"
mutants --report
[ "$status" -eq 1 ] || fail "--report: exit status $status, not 1: $out"
has "--report: the table" '| `src/larger.cpp` | 2 | 1 | 0 | 1 | 50 % |'
grep -qF 'a mutant under way' "$work/run/copy-0/src/src/larger.cpp" || fail "--report wrote over a copy's source"
grep -qF 'a build under way' "$work/run/build.log" || fail "--report emptied the run's log"
mkdir -p "$fixture/docs"
echo '- `src/larger.cpp`, `int larger(int a, int b) { return a > b ? a : b; }`, > -> >= — equal values are both the larger' \
  >"$fixture/docs/development.md"
mutants --again
[ "$status" -eq 0 ] || fail "no survivor but an equivalent: exit status $status, not 0: $out"
has "the equivalent" "1 killed, 0 survived, 1 equivalent; 0 dropped"
has "the equivalent in the table" '| `src/larger.cpp` | 2 | 1 | 1 | 0 | 100 % |'

# A function no test calls, added since the last commit: only its line.
(cd "$fixture" && git init -q && git add -A &&
  git -c user.name=test -c user.email=test@example.org commit -qm fixture) || fail "git commit"
echo 'int smaller(int a, int b) { return a < b ? a : b; }' >>"$fixture/src/larger.cpp"
mutants --changed HEAD
[ "$status" -eq 1 ] || fail "--changed: exit status $status, not 1"
has "--changed: the new line's mutants" "mutants: 2 in 1 files"
has "--changed: both survive" "0 killed, 2 survived"
has "--changed: the new line" "src/larger.cpp:5: < -> <="
has "--changed: the nearest test of a line none reaches" \
  "nearest test: larger_picks_the_larger (reaches line 4; none reaches this one)"
if grep -qF "src/larger.cpp:4:" <<<"$out"; then fail "--changed: an unchanged line was mutated: $out"; fi

if [ $failures -ne 0 ]; then exit 1; fi
echo "mutants: the fixture's mutants are killed, survive and are selected as they should"
