#!/usr/bin/env bash
# A script of a checkout's scripts/ for the tests of a root run's copy:
# says where it ran and, when asked, that it is ready, then waits (at most a
# minute) for its release; then exits as asked.
# Usage: scripts/where.sh [STATUS [READY-FILE RELEASE-FILE]]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
rerun_where_nobody_can_enter scripts/where.sh "$@"
echo "ran in $PWD"
if [ -n "${2:-}" ]; then
  touch "$2"
  for _ in $(seq 600); do [ -e "$3" ] && break; sleep 0.1; done
fi
exit "${1:-0}"
