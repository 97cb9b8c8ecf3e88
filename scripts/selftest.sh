#!/usr/bin/env bash
# Runs the project's own tests: g++ with warnings as errors, then CTest
# (the suite against the reference quorl, the suite against faulty tools,
# and the unit tests of every facility).
#   --full   also: the platforms stage (clang 16 with libc++, g++ 11, zig's
#            musl, aarch64, glibc 2.33 and macOS builds: scripts/platforms.sh),
#            the portable POSIX path (every fallback of the
#            platform layer forced on), run again as macOS leaves it
#            (scripts/macos_like.sh), ASan+UBSan (default and portable)
#            and TSan builds (suite at 1 and 8 threads), valgrind,
#            clang-tidy, a short fuzz run, a benchmark smoke run and the
#            Windows stage (a mingw-w64 cross build run under Wine,
#            scripts/windows.sh); this is what CI runs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

. scripts/setup.sh
rerun_where_nobody_can_enter scripts/selftest.sh "$@"
full=0
if [ "${1:-}" = "--full" ]; then full=1; fi
if [ $full -eq 1 ]; then require_packages "${FULL_PACKAGES[@]}"; else require_needs "${SELFTEST_NEEDS[@]}"; fi
jobs=$(processor_count)
use_ccache_if_present
if [ $full -eq 1 ]; then
  # Each stage's time, in a table at the end, however the run ends.
  TROV_STAGE_LOG=$(mktemp)
  export TROV_STAGE_LOG
  trap 'status=$?; stop_toolchains; stage_table; rm -f "$TROV_STAGE_LOG"; exit $status' EXIT
  # The first build of zig's libc++ for each of five targets is a quarter of
  # a run on a new machine, and every stage but the platforms stage leaves
  # processors idle at times (tests that wait, single-threaded tools). So
  # the toolchain checks start now, in the background at the lowest
  # priority, as a process group of their own (in this session: a session
  # of its own would get a scheduler autogroup of its own, beside which
  # nice counts for nothing); the platforms stage, last, waits for them,
  # shows what they printed and makes the checks again, which then find
  # zig's cache filled.
  toolchains_log=$(mktemp)
  set -m
  TROV_STAGE_LOG='' nice -n 19 scripts/platforms.sh --toolchains </dev/null >"$toolchains_log" 2>&1 &
  toolchains_pid=$!
  set +m
fi
stop_toolchains() {
  if [ -n "${toolchains_pid:-}" ]; then kill -KILL -- "-$toolchains_pid" 2>/dev/null || true; fi
  if [ -n "${toolchains_log:-}" ]; then rm -f "$toolchains_log"; fi
}


build() {  # preset [configure option...]
  local preset=$1
  shift
  step "$preset: build"
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
}
build_and_test() {  # preset [configure option...]
  build "$@"
  step "$1: ctest"
  ctest --preset "$1" -j"$jobs"
}

if [ $full -eq 1 ]; then
  # The install stage below installs this build: its installed suite is
  # made for this prefix when configuring.
  installed="$PWD/build/ci-installed"
  build ci -DCMAKE_INSTALL_PREFIX="$installed"
  build portable
  # Two runs of the self-tests at once, as two checkouts or two CI jobs on
  # one machine make them: no test may depend on what another run holds.
  step "ci and portable: ctest, both at once"
  ctest --preset portable -j"$jobs" >build/portable/ctest.log 2>&1 &
  portable_ctest=$!
  ci_status=0
  ctest --preset ci -j"$jobs" || ci_status=$?
  portable_status=0
  wait "$portable_ctest" || portable_status=$?
  echo "--- portable: ctest"
  cat build/portable/ctest.log
  # Not one && list: set -e heeds only its last command, and a failed ci
  # run would be passed over.
  if [ $ci_status -ne 0 ] || [ $portable_status -ne 0 ]; then
    echo "error: ctest failed (ci: status $ci_status, portable: status $portable_status)" >&2
    exit 1
  fi
else
  build_and_test ci
fi

step "ctest --output-junit: the suite's CTest tests as JUnit"
junit="$PWD/build/ci/integration-junit.xml"
ctest --test-dir build/ci -L integration --output-junit "$junit"
python3 - "$junit" <<'PY'
import sys, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot()
assert suite.get("tests") == "4" and suite.get("failures") == "0", suite.attrib
print("JUnit from ctest: 4 tests, 0 failures")
PY
if [ $full -eq 0 ]; then exit 0; fi

step "install: the installed suite runs the installed reference quorl"
rm -rf "$installed"
cmake --install build/ci >/dev/null
# The installed suite must not need the build tree: it runs with the tree
# moved away.
mv build/ci build/ci-away
installed_status=0
"$installed/bin/auto_pick_integration" || installed_status=$?
mv build/ci-away build/ci
rm -rf "$installed"
[ $installed_status -eq 0 ]

step "portable: the suite"
build/portable/auto_pick_integration

# The portable build as macOS leaves it: its subreaper is off
# (TROV_SUBREAPER=OFF), and in a mount namespace of its own /proc is empty
# and /dev has no full (scripts/macos_like.sh). Every test passes or says
# why it is skipped, and nothing of the build runs afterwards.
step "portable as macOS leaves it: ctest without /proc, /dev/full or the subreaper"
macos_junit="$PWD/build/portable/macos-like-junit.xml"
macos_status=0
scripts/macos_like.sh ctest --preset portable -j"$jobs" --output-junit "$macos_junit" </dev/null || macos_status=$?
python3 scripts/ctest_skips.py "$macos_junit"
if left=$(pgrep -af -- "$PWD/build/portable/"); then
  printf 'left running by the tests:\n%s\n' "$left"
  pkill -KILL -f -- "$PWD/build/portable/" || true
  macos_status=1
fi
[ $macos_status -eq 0 ]

for preset in asan portable-asan tsan; do
  build_and_test "$preset"
  for threads in 1 8; do
    step "$preset: suite with --test-threads $threads"
    "build/$preset/auto_pick_integration" --test-threads "$threads"
  done
done

step "clang-tidy"
scripts/tidy.sh build/ci

step "fuzz"
FUZZ_SECONDS="${FUZZ_SECONDS:-20}" fuzz/run.sh build/fuzz

step "benchmarks: smoke run"
scripts/bench.sh --smoke build/ci

step "Windows: mingw-w64 cross build under Wine"
SECONDS=$SECONDS scripts/windows.sh

# clang 16 with libc++ (valgrind below runs that build), g++ 11, and zig's
# cross builds: musl on x86_64 and, under qemu-user, aarch64; glibc 2.33;
# macOS, compiled only.
step "platforms: waiting for the toolchain checks begun at the start"
toolchains_status=0
wait "$toolchains_pid" || toolchains_status=$?
toolchains_pid=
cat "$toolchains_log"
echo "(the toolchain checks in the background ended with status $toolchains_status; they run again below)"
step "platforms: other C++ libraries, compilers and systems (scripts/platforms.sh)"
SECONDS=$SECONDS scripts/platforms.sh

step "valgrind: the suite (the dynamically linked libc++ build; valgrind misreads static glibc)"
valgrind --quiet --error-exitcode=9 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
  --show-leak-kinds=definite,indirect,possible --trace-children=no build/libcxx/auto_pick_integration
