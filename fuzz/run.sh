#!/usr/bin/env bash
# Builds the fuzz targets with clang and the address and undefined-behaviour
# sanitizers, then runs each for a bounded time on a copy of its seed corpus.
# Usage: fuzz/run.sh [build-dir]   (default build/fuzz in the source tree)
# FUZZ_SECONDS: time per target (default 30); FUZZ_JOBS: build jobs (default 2).
# Exits non-zero when a target finds a crash or the build fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-2}
targets=(utf8 lines)

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$root" -B "$build" ${generator[@]+"${generator[@]}"} \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DTROV_BUILD_FUZZERS=ON \
  -DTROV_SANITIZE=address,undefined \
  -DTROV_BUILD_SELFTESTS=OFF \
  -DTROV_BUILD_BENCHMARKS=OFF \
  -DQUORL_BUILD_REFERENCE=OFF \
  -DQUORL_EXECUTABLE=
cmake --build "$build" -j"$jobs" --target "${targets[@]/%/_fuzz}"

# The targets run side by side: each is one process on one processor.
fuzz_one() {  # name
  local name=$1
  # libFuzzer writes new inputs into the first corpus directory: give it one
  # in the build tree so the committed seeds stay as they are.
  local work=$build/fuzz-work/$name
  mkdir -p "$work"
  "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-work/$name-" "$work" "$root/fuzz/corpus/$name" >"$build/fuzz-work/$name.log" 2>&1
}
pids=()
for name in "${targets[@]}"; do
  fuzz_one "$name" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  log=$build/fuzz-work/$name.log
  if wait "${pids[$i]}"; then
    result=ok
  else
    result=FAILED
    status=1
    tail -n 40 "$log" >&2
  fi
  execs=$(awk '/^stat::number_of_executed_units:/ { print $2 }' "$log")
  echo "$name: $result, ${execs:-unknown} executions (limit ${seconds}s; log: $log)"
done
exit "$status"
