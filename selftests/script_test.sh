# Sourced by the tests of the project's shell scripts: the checkout's root,
# a private work directory that goes at exit (whatever a script under test
# did to its modes), and fail(), which counts what failed.
set -u
# The scripts run here must not write into the stage table of a CI run
# that runs the test.
unset TROV_STAGE_LOG
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
