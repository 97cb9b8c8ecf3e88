#!/usr/bin/env bash
# The copy a root run from a private checkout runs from: one fixed place
# while no other run holds it, emptied of what a killed run left there, and
# a place of its own when the fixed one is held, not root's or a link;
# every place is gone afterwards and the script's exit status comes through.
# Runs as root only (elsewhere the scripts never copy).
set -u
# 77: skipped, as CTest is told.
if [ "$(id -u)" != 0 ] || ! id nobody >/dev/null 2>&1 || ! command -v flock >/dev/null 2>&1; then
  echo "skipped: needs root, the user nobody and flock"
  exit 77
fi
# Inside a CI run, which runs from such a copy itself.
unset TROV_SELFTEST_MOVED
# $work is private: nobody cannot enter the checkout below it.
. "$(dirname "${BASH_SOURCE[0]}")/script_test.sh"

checkout="$work/checkout"
mkdir -p "$checkout/scripts"
cp "$root/scripts/setup.sh" "$checkout/scripts/"
cp "$root/selftests/where.sh" "$checkout/scripts/"
place="$work/place"
export TROV_SELFTEST_COPY=$place

run() {  # STATUS [READY-FILE RELEASE-FILE]
  out=$(cd "$checkout" && bash scripts/where.sh "$@" 2>&1)
  status=$?
  ran_in=$(sed -n 's/^ran in //p' <<<"$out")
}
# A place of its own is made beside the fixed one, so everything a run
# makes is in $work, which no other run touches.
leftovers() { find "$work" -maxdepth 1 -name 'place*'; }

# The parent of the fixed place and of mktemp's must let nobody in.
chmod 0755 "$work"
chmod 0700 "$checkout"

run 3
[ "$ran_in" = "$place" ] || fail "free place: ran in '$ran_in', not $place: $out"
[ "$status" -eq 3 ] || fail "free place: exit status $status, not 3"
[ -z "$(leftovers)" ] || fail "free place: left $(leftovers)"

mkdir -p "$place/build/old" && touch "$place/.left"
run 0
[ "$ran_in" = "$place" ] || fail "a killed run's place: ran in '$ran_in', not $place: $out"
[ "$status" -eq 0 ] || fail "a killed run's place: exit status $status"
[ -z "$(leftovers)" ] || fail "a killed run's place: left $(leftovers)"

# A run holds the place; a second one at once takes a place of its own.
(cd "$checkout" && bash scripts/where.sh 0 "$work/ready" "$work/release" >"$work/first.out" 2>&1) &
first=$!
for _ in $(seq 600); do [ -e "$work/ready" ] && break; sleep 0.1; done
run 5
touch "$work/release"
wait "$first"
grep -qx "ran in $place" "$work/first.out" || fail "held place: the first run did not run there: $(cat "$work/first.out")"
[[ $ran_in == "$place".* ]] || fail "held place: the second ran in '$ran_in': $out"
[ "$status" -eq 5 ] || fail "held place: exit status $status, not 5"
[ -z "$(leftovers)" ] || fail "held place: left $(leftovers)"

mkdir "$place" && chown nobody "$place"
run 0
[[ $ran_in == "$place".* ]] || fail "a place not root's: ran in '$ran_in': $out"
[ -d "$place" ] && [ -z "$(ls -A "$place")" ] || fail "a place not root's: it was changed"
rmdir "$place"

mkdir "$work/target" && touch "$work/target/kept"
ln -s "$work/target" "$place"
run 0
[[ $ran_in == "$place".* ]] || fail "a link: ran in '$ran_in': $out"
[ -e "$work/target/kept" ] && [ -L "$place" ] || fail "a link: what it named was changed"
rm "$place"

if [ $failures -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "the copy for nobody: fixed place when free, own place otherwise, nothing left"
