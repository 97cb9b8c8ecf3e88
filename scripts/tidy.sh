#!/usr/bin/env bash
# clang-tidy over the library, the suite and the reference quorl, with the
# checks in .clang-tidy. Usage: scripts/tidy.sh [build-dir with compile_commands.json]
# The files are those the build compiles: src/posix/ for a POSIX build,
# src/windows/ for the mingw one (build/mingw). The Windows pass reads only
# what reads differently there (src/windows/ and the files with a _WIN32
# branch); the POSIX pass has checked every other file as it is.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
build=${1:-build/ci}
database="$build/compile_commands.json"
files=()
windows=0
if grep -q "w64-mingw32" "$database"; then windows=1; fi
for f in src/*.cpp src/*/*.cpp tests/auto_pick_integration.cpp quorl/*.cpp; do
  grep -qF "\"file\": \"$PWD/$f\"" "$database" || continue
  if [ $windows -eq 1 ] && [[ $f != src/windows/* ]] && ! grep -q '_WIN32' "$f"; then continue; fi
  files+=("$f")
done
extra=()
if [ $windows -eq 1 ]; then
  # clang takes the target's C headers from the mingw compiler's name, but
  # not its C++ library: name that.
  cxx=$(ls -d /usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++ | head -n 1)
  extra=("--extra-arg=-isystem$cxx" "--extra-arg=-isystem$cxx/x86_64-w64-mingw32" "--extra-arg=-isystem$cxx/backward")
fi
# One clang-tidy per core: a file takes seconds, the whole set minutes.
status=0
printf '%s\0' ${files[@]+"${files[@]}"} |
  xargs -0 -n 1 -P "$(processor_count)" \
    sh -c 'clang-tidy -p "$0" --quiet --warnings-as-errors="*" "$@" 2>/dev/null' "$build" ${extra[@]+"${extra[@]}"} || status=1
if [ $status -eq 0 ]; then echo "clang-tidy: ${#files[@]} files clean"; fi
exit $status
