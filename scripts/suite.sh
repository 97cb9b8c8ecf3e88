#!/usr/bin/env bash
# Builds the suite and the reference quorl, then runs the suite against it.
# Arguments go to the suite (e.g. --exact emits_auto_pick_on_clean_startup).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
require_needs "${SUITE_NEEDS[@]}"
cmake --preset suite >/dev/null
cmake --build --preset suite
exec build/suite/auto_pick_integration "$@"
