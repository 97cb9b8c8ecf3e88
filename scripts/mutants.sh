#!/usr/bin/env bash
# Mutation testing: makes small faults in the library, one at a time, runs
# the self-tests whose coverage reaches each, and prints the faults no test
# caught (file, line, the change, the nearest test), then a table per file.
# Usage: scripts/mutants.sh [--changed REV] [--jobs N] [--library FILE]... [--again]
#   --changed REV   only the lines changed since REV (run it before a submission)
#   --jobs N        processors, and copies of the tree built side by side (default: all)
#   --library FILE  only this library file (repeatable)
#   --again         keep the last run's results, run only its survivors again
# Everything it builds lives in build/mutants; scripts/mutants.py --help
# lists the rest. Needs g++ and gcov, and libclang's Python bindings.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
require_packages "${MUTANT_PACKAGES[@]}"
use_ccache_if_present
# The Python that has Debian's libclang bindings: the system's own.
python=python3
if ! python3 -c 'import clang.cindex' 2>/dev/null && [ -x /usr/bin/python3 ]; then python=/usr/bin/python3; fi
exec "$python" scripts/mutants.py --cmake-arg=-DTROV_WERROR=ON --cmake-arg=-DTROV_BUILD_BENCHMARKS=OFF "$@"
