#!/usr/bin/env bash
# The Windows stage of CI, or run on its own: cross-builds everything with
# mingw-w64 (the `mingw` preset: statically linked .exe files in build/mingw)
# and runs, under Wine, the project's own tests, the reference quorl's tests
# and the suite against the reference quorl.exe. Runs as root with no stdin
# and no display; the Wine prefix lives in build/mingw/wineprefix.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
require_packages "${WINDOWS_PACKAGES[@]}"
jobs=$(processor_count)
build=build/mingw


step "mingw: configure"
cmake --preset mingw >/dev/null

# One Wine server for the whole stage, kept alive between programs, so each
# start costs a tenth of a second instead of seconds. It is started before
# anything else of Wine, and Wine's own services are started from it with
# no standard stream of this script: they live as long as the server and
# would otherwise hold a captured program's output open.
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree=;mshtml='
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || true  # 2: one is running already
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
step "mingw: Wine prefix (about 13 s the first time)"
"$build/wine-run" cmd /c exit </dev/null >/dev/null 2>&1

step "mingw: build"
cmake --build --preset mingw -j"$jobs"

step "mingw: ctest under Wine"
junit="$PWD/$build/ctest-junit.xml"
status=0
# Wine now and then loses a process while starting it (CreateProcessW:
# "Internal error", os error 1359, before any code of the program ran), a
# few times in the thousands of starts of a run: a failed test gets one more
# try. Its first failure stays in the log above the retry.
# A shard's whole output goes into the JUnit file, where its skips are read.
ctest --preset mingw -j"$jobs" --repeat until-pass:2 --test-output-size-passed 4000000 --output-junit "$junit" </dev/null ||
  status=$?

# A skipped test says why; CI shows it.
python3 scripts/ctest_skips.py "$junit"
if [ $status -ne 0 ]; then exit $status; fi

# Wine gives a program a console only when it runs on a terminal, and a
# control event needs one: script(1) lends the Ctrl-C test a terminal.
step "mingw: Ctrl-C on a console, under script(1)"
log="$PWD/$build/console-interruption.txt"
if ! script -qec true /dev/null </dev/null >/dev/null 2>&1; then
  echo "skipped: Ctrl-C on a console: script(1) cannot make a terminal here (no /dev/pts?)"
else
  script -qefc "$build/wine-run $build/selftests/catalogue_tests.exe --gtest_filter='*ConsoleInterruption*' >'$log' 2>&1" \
    /dev/null </dev/null >/dev/null 2>&1 || { cat "$log"; exit 1; }
  cat "$log"
  grep -q '^\[       OK \] Suite/ConsoleInterruption.EndsTheToolDeletesTheHomeAndReports/ctrl_c ' "$log"
fi

step "mingw: clang-tidy on the Windows build"
if command -v clang-tidy >/dev/null 2>&1; then
  scripts/tidy.sh "$build"
else
  echo "clang-tidy is not installed (scripts/selftest.sh --full installs it): not run"
fi

step "mingw: the suite against the reference quorl.exe"
# A tool run that hangs fails its test with its evidence after two minutes,
# and the whole run ends after five whatever happens, instead of hanging CI.
timeout 300 "$build/wine-run" "$build/auto_pick_integration.exe" --timeout 120 </dev/null |
  tee "$build/suite-report.txt"
grep -q "^test result: ok\. 4 passed; 0 failed;" "$build/suite-report.txt"
