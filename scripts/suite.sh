#!/usr/bin/env bash
# Builds the suite and runs it: against the reference quorl built beside it,
# or, with --quorl PATH, against that tool, in a build of the suite's own
# for that path (build/quorl-N, N from the path; the next call with the same
# path reuses it). The build's output, and then which tool the suite runs
# against, go to standard error, so that standard output holds the report
# alone (--format json). The other arguments go to the suite.
# Usage: scripts/suite.sh [--quorl PATH] [SUITE OPTIONS...]
#        (e.g. scripts/suite.sh --quorl ../quorl/build/quorl --exact emits_auto_pick_on_clean_startup)
set -euo pipefail

usage_error() {
  echo "scripts/suite.sh: $*" >&2
  echo "usage: scripts/suite.sh [--quorl PATH] [SUITE OPTIONS...]" >&2
  exit 2
}

quorl=""
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --quorl)
      [ $# -ge 2 ] || usage_error "--quorl needs the path of a quorl"
      quorl=$2
      shift 2
      ;;
    --quorl=*)
      quorl=${1#--quorl=}
      shift
      ;;
    --)
      # What follows is the suite's: filters, however they look.
      args+=("$@")
      break
      ;;
    *)
      args+=("$1")
      shift
      ;;
  esac
done

if [ -n "$quorl" ]; then
  # Absolute and normalised, from where the script was called: the path is
  # baked into the suite, and names the build directory.
  case $quorl in */*) dir=${quorl%/*} ;; *) dir=. ;; esac
  [ -n "$dir" ] || dir=/
  dir=$(cd "$dir" 2>/dev/null && pwd) || usage_error "--quorl $quorl: no such directory"
  quorl=${dir%/}/${quorl##*/}
  [ -f "$quorl" ] && [ -x "$quorl" ] || usage_error "--quorl $quorl: not an executable file"
fi

cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
require_needs "${SUITE_NEEDS[@]}"
if [ -z "$quorl" ]; then
  cmake --preset suite >/dev/null
  cmake --build --preset suite >&2
  build=build/suite
  tested="the reference quorl, $build/quorl/quorl (scripts/suite.sh --quorl PATH tests another)"
else
  build=build/quorl-$(printf '%s' "$quorl" | cksum | cut -d ' ' -f 1)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DQUORL_EXECUTABLE=$quorl" \
    -DQUORL_BUILD_REFERENCE=OFF -DTROV_BUILD_SELFTESTS=OFF -DTROV_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" >&2
  tested="$quorl (the suite built in $build)"
fi
echo "quorl under test: $tested" >&2
exec "$build/auto_pick_integration" ${args[@]+"${args[@]}"}
