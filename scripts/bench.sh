#!/usr/bin/env bash
# Builds and runs the benchmarks, ending with their ratios to the floors.
# Usage: scripts/bench.sh [--smoke] [build-dir]
#   --smoke     each benchmark once on tiny inputs (CI keeps them working)
#   build-dir   an already configured build (default: the `default` preset)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
require_needs "${SELFTEST_NEEDS[@]}"
smoke=()
if [ "${1:-}" = "--smoke" ]; then smoke=(--smoke); shift; fi
build=${1:-}
if [ -z "$build" ]; then
  cmake --preset default >/dev/null
  build=build/default
fi
cmake --build "$build" --target benchmarks
exec "$build/bench/trov_bench" ${smoke[@]+"${smoke[@]}"}
