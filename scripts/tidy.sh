#!/usr/bin/env bash
# clang-tidy over the library, the suite and the reference quorl, with the
# checks in .clang-tidy. Usage: scripts/tidy.sh [build-dir with compile_commands.json]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build/ci}
files=(src/*.cpp src/*/*.cpp tests/auto_pick_integration.cpp quorl/*.cpp)
status=0
for f in "${files[@]}"; do
  clang-tidy -p "$build" --quiet --warnings-as-errors='*' "$f" 2>/dev/null || status=1
done
if [ $status -eq 0 ]; then echo "clang-tidy: ${#files[@]} files clean"; fi
exit $status
