#!/usr/bin/env bash
# scripts/suite.sh with a stand-in cmake, from a copy of the scripts: with
# --quorl PATH it builds the suite for that tool in a build directory of
# that path's own (the same path, however written, the same directory),
# says which tool it runs against before the suite's report, passes the
# other arguments on, and refuses a path that is no executable file;
# without it, it builds and names the reference quorl.
. "$(dirname "${BASH_SOURCE[0]}")/script_test.sh"

# The scripts in a tree of their own, so that the stand-in's builds land there.
tree="$work/tree"
mkdir -p "$tree/scripts"
cp "$root/scripts/suite.sh" "$root/scripts/setup.sh" "$tree/scripts/"

# The few tools the script uses, and no package manager: it names what the
# build needs and goes on.
tools="$work/tools"
mkdir -p "$tools"
for t in bash sh env cat cksum cut dirname mkdir chmod; do
  if p=$(command -v "$t"); then ln -s "$p" "$tools/$t"; fi
done
# cmake records its arguments, one [word] each; its build says so on
# standard output, as Ninja does, and makes a suite that prints what it
# was given.
cat >"$tools/cmake" <<'EOF'
#!/bin/sh
for a in "$@"; do printf '[%s]' "$a"; done >>"$STANDIN_LOG"
echo >>"$STANDIN_LOG"
if [ "$1" = --build ]; then
  echo "[1/1] Linking CXX executable auto_pick_integration"
  if [ "$2" = --preset ]; then dir=build/$3; else dir=$2; fi
  mkdir -p "$dir"
  printf '#!/bin/sh\nfor a in "$@"; do printf "<%%s>" "$a"; done\necho " the report"\n' >"$dir/auto_pick_integration"
  chmod +x "$dir/auto_pick_integration"
fi
EOF
chmod +x "$tools/cmake"

# Two tools, one under a path with a space; a file that is not executable.
mkdir -p "$work/mine/bin" "$work/other dir"
for f in "$work/mine/bin/quorl" "$work/other dir/quorl"; do printf '#!/bin/sh\n' >"$f" && chmod +x "$f"; done
printf 'not a program\n' >"$work/mine/plain"

# Runs scripts/suite.sh from `from` with `args`; sets out (stderr and stdout
# as one stream), status and log (cmake's arguments).
run_suite() {  # from arg...
  local from=$1
  shift
  : >"$work/log"
  status=0
  out=$(cd "$from" && PATH="$tools" STANDIN_LOG="$work/log" bash "$tree/scripts/suite.sh" "$@" 2>&1) || status=$?
  # Without a package manager the script names what the build needs
  # first; the build's own output comes before the tool is named.
  out=$(grep -v -e '^note: no package manager known here' -e '^\[1/1\] Linking' <<<"$out")
  log=$(cat "$work/log")
}

# The build directory the last run configured with -B.
configured() { sed -n 's/.*\[-B\]\[\([^]]*\)\].*/\1/p' <<<"$log"; }

run_suite "$work/mine" --quorl bin/quorl --exact emits_auto_pick_on_clean_startup
[ "$status" -eq 0 ] || fail "--quorl: exit status $status: $out"
first=$(configured)
case $first in build/quorl-[0-9]*) ;; *) fail "--quorl: configured [$first], not build/quorl-N: $log" ;; esac
[[ $log == *"[-DQUORL_EXECUTABLE=$work/mine/bin/quorl]"* ]] || fail "--quorl: not configured with the absolute path: $log"
[[ $log == *"[-DQUORL_BUILD_REFERENCE=OFF]"* ]] || fail "--quorl: builds the reference quorl too: $log"
[[ $log == *$'\n'"[--build][$first]"* ]] || fail "--quorl: $first not built: $log"
[[ $out == "quorl under test: $work/mine/bin/quorl (the suite built in $first)"$'\n'"<--exact><emits_auto_pick_on_clean_startup> the report" ]] ||
  fail "--quorl: the tool is not named before the report, or the arguments changed: $out"
[ -x "$tree/$first/auto_pick_integration" ] || fail "--quorl: no suite in $tree/$first"

# Standard output holds the report alone (--format json): the build's
# output goes to standard error.
report=$(cd "$work/mine" && PATH="$tools" STANDIN_LOG="$work/log" bash "$tree/scripts/suite.sh" --quorl bin/quorl 2>/dev/null)
[ "$report" = " the report" ] || fail "standard output holds more than the report: $report"

# The same tool, written another way and from elsewhere: the same build.
run_suite "$work" --quorl=./mine/../mine/bin/quorl
[ "$(configured)" = "$first" ] || fail "the same tool got another build: $(configured), not $first"
[[ $out == "quorl under test: $work/mine/bin/quorl "* ]] || fail "--quorl=PATH: $out"

run_suite "$work/other dir" -q --quorl quorl clear
second=$(configured)
[ -n "$second" ] && [ "$second" != "$first" ] || fail "another tool shares a build: [$second]"
[[ $log == *"[-DQUORL_EXECUTABLE=$work/other dir/quorl]"* ]] || fail "a path with a space: $log"
[[ $out == *"<-q><clear> the report" ]] || fail "arguments around --quorl: $out"

# Without --quorl: the reference, and it says so. After --, all is the suite's.
run_suite "$work" -- --quorl x
[[ $log == "[--preset][suite]"$'\n'"[--build][--preset][suite]" ]] || fail "the reference build: $log"
[[ $out == "quorl under test: the reference quorl, build/suite/quorl/quorl "*$'\n'"<-->"*"<--quorl><x> the report" ]] ||
  fail "the reference run: $out"

# Paths that are no tool: refused before anything is built.
for bad in "--quorl" "--quorl $work/mine/plain" "--quorl $work/nowhere/quorl" "--quorl $work/mine"; do
  read -r -a words <<<"$bad"
  run_suite "$work" ${words[@]+"${words[@]}"}
  [ "$status" -eq 2 ] || fail "$bad: exit status $status, not 2: $out"
  [[ $out == "scripts/suite.sh: --quorl"* ]] || fail "$bad: $out"
  [ -z "$log" ] || fail "$bad: cmake ran: $log"
done

if [ $failures -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "scripts/suite.sh: each tool its own build, named before the report"
