#!/usr/bin/env bash
# The quick start's scripts (scripts/suite.sh, and scripts/setup.sh, which
# every script sources) with the tools other systems have, on a PATH of
# their own: macOS's, where the GNU-only tools are missing (nproc, taskset,
# timeout, setpriv, flock) and stat, sed -i, readlink, mktemp and date take
# BSD's flags only, with no flock and with one installed; and an Alpine
# container's, BusyBox's applets (Debian's) with its package manager, apk,
# and its flock, which has neither util-linux's -E nor -o. On each, the
# suite is built and run as a user would; a root run from a private
# checkout runs from a copy nobody can enter, whether the fixed place is
# there or not, and leaves nothing; and the stage table and the processor
# count come out. Nothing is said of an option or a command the system lacks.
. "$(dirname "${BASH_SOURCE[0]}")/script_test.sh"
unset TROV_SELFTEST_MOVED TROV_SELFTEST_COPY

# A checkout of the scripts alone, under a directory nobody cannot enter.
checkout="$work/private/checkout"
mkdir -p "$checkout/scripts"
chmod 0700 "$work/private"
cp "$root/scripts/setup.sh" "$root/scripts/suite.sh" "$root/selftests/where.sh" "$checkout/scripts/"
# The stage table and the processor count, as the CI scripts use them.
cat >"$checkout/scripts/stages.sh" <<'SCRIPT'
#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
echo "processors: $(processor_count)"
TROV_STAGE_LOG=$(mktemp)
export TROV_STAGE_LOG
step "first stage"
step "second stage"
stage_table
rm -f "$TROV_STAGE_LOG"
SCRIPT

# What stands in for what the scripts would install or build: a package
# manager that has everything installed, cmake that makes a suite which
# says how it was run, and id -u as the test says (root or a user).
standins="$work/standins"
mkdir -p "$standins"
cat >"$standins/brew" <<'EOF'
#!/bin/sh
[ "$1" = list ] && [ "$2" = --versions ] && { echo "$3 1.0"; exit 0; }
exit 2
EOF
cat >"$standins/apk" <<'EOF'
#!/bin/sh
[ "$1" = info ] && [ "$2" = -e ] && { echo "$3"; exit 0; }
exit 2
EOF
cat >"$standins/cmake" <<'EOF'
#!/bin/sh
if [ "$1" = --build ] && [ "$2" = --preset ] && [ "$3" = suite ]; then
  mkdir -p build/suite
  printf '#!/bin/sh\necho "suite ran: $*"\n' >build/suite/auto_pick_integration
  chmod +x build/suite/auto_pick_integration
fi
exit 0
EOF
# flock as BusyBox has it: flock [-sxun] FD, or flock [-sxun] FILE PROG ARGS.
if flock=$(command -v flock); then
  cat >"$standins/flock" <<EOF
#!/bin/sh
opts=
while :; do
  case \$1 in
    -[sxun]) opts="\$opts \$1"; shift ;;
    -*) echo "flock: unrecognized option '\$1'" >&2; echo "Usage: flock [-sxun] FD | { FILE [-c] PROG ARGS }" >&2; exit 1 ;;
    *) break ;;
  esac
done
exec "$flock" \$opts "\$@"
EOF
fi
# id answers -u as the test says, and everything else as the system does.
cat >"$standins/id" <<EOF
#!/bin/sh
if [ "\$1" = -u ] && [ \$# -eq 1 ]; then echo "\$STANDIN_UID"; exit 0; fi
exec "$(command -v id)" "\$@"
EOF
chmod +x "$standins"/*

# macOS: the tools it has, as links to this system's; the BSD ones that
# differ from GNU's as stand-ins that take BSD's flags only and refuse
# the rest as BSD's do; no nproc, taskset, timeout, setpriv or flock.
mac="$work/mac"
mkdir -p "$mac"
for t in bash sh env cat cp grep tr dirname basename rm rmdir head tail sort mkdir chmod ls awk find tar printf \
  getconf wc uname; do
  if p=$(command -v "$t"); then ln -s "$p" "$mac/$t"; fi
done
ln -s "$standins/brew" "$mac/brew"
ln -s "$standins/cmake" "$mac/cmake"
ln -s "$standins/id" "$mac/id"
bsd() {  # name, then the stand-in's body (sh)
  printf '#!/bin/sh\n%s\n' "$2" >"$mac/$1"
  chmod +x "$mac/$1"
}
refuse='echo "$0: illegal option -- ${1#-}" >&2; exit 1'
bsd sysctl '[ "$1" = -n ] && [ "$2" = hw.ncpu ] && { echo 4; exit 0; }; echo "sysctl: unknown oid" >&2; exit 1'
bsd stat "case \$1 in -f) ;; *) $refuse ;; esac
f=\$(printf %s \"\$2\" | sed 's/%Lp/%a/g; s/%z/%s/g; s/%N/%n/g; s/%m/%Y/g')
shift 2
exec $(command -v stat) -c \"\$f\" \"\$@\""
# sed -i takes the next word as the backup's suffix ('' for none).
bsd sed "case \$1 in --*) $refuse ;; esac
if [ \"\$1\" = -i ]; then suffix=\$2; shift 2; exec $(command -v sed) \"-i\$suffix\" \"\$@\"; fi
exec $(command -v sed) \"\$@\""
bsd readlink "case \$1 in -f | -e | -m | -z | --*) $refuse ;; esac
exec $(command -v readlink) \"\$@\""
bsd mktemp "case \$1 in -p | --*) $refuse ;; esac
if [ \"\$1\" = -t ]; then exec $(command -v mktemp) \"\${TMPDIR:-/tmp}/\$2.XXXXXXXX\"; fi
exec $(command -v mktemp) \"\$@\""
bsd date "case \$1 in -d | --*) $refuse ;; esac
exec $(command -v date) \"\$@\""

# A Mac with a flock installed (Homebrew has one).
cp -R "$mac" "$work/mac-with-flock"

# Alpine: BusyBox's applets, bash (the scripts' shell) and apk.
alpine="$work/alpine"
mkdir -p "$alpine"
if ! busybox=$(command -v busybox) || [ ! -x "$standins/flock" ]; then
  echo "skipped: needs busybox (Debian's package busybox) and flock"
  exit 77
fi
ln -s "$standins/flock" "$work/mac-with-flock/flock"
for applet in $("$busybox" --list); do ln -s "$busybox" "$alpine/$applet"; done
ln -sf "$(command -v bash)" "$alpine/bash"
ln -s "$standins/apk" "$alpine/apk"
ln -s "$standins/cmake" "$alpine/cmake"
ln -sf "$standins/id" "$alpine/id"
ln -sf "$standins/flock" "$alpine/flock"

# What a system that lacks a tool or an option says.
complaints='command not found|not found|illegal option|invalid option|unrecognized option|unknown option|unbound variable|applet not found|Usage:|usage:'

# Runs `script` from the checkout with PATH `path`, as uid `uid`; sets out
# (stdout and stderr) and status.
run() {  # path uid script [arg...]
  local path=$1 uid=$2
  shift 2
  status=0
  out=$(cd "$checkout" && PATH="$path" STANDIN_UID=$uid TROV_SELFTEST_COPY="$work/place" "$@" 2>&1) || status=$?
}

for system in mac mac-with-flock alpine; do
  path="$work/$system"
  # Homebrew installs as the user; apk as root, as in a container.
  if [ "$system" = alpine ]; then user=0; else user=1000; fi

  run "$path" $user bash scripts/suite.sh --exact emits_auto_pick_on_clean_startup
  [ "$status" -eq 0 ] || fail "$system: scripts/suite.sh exited $status: $out"
  [[ $out == *"suite ran: --exact emits_auto_pick_on_clean_startup"* ]] || fail "$system: the suite did not run: $out"
  if grep -Eq "$complaints" <<<"$out"; then fail "$system: scripts/suite.sh: $out"; fi
  rm -rf "$checkout/build"

  # The fixed place new, then left by an earlier run.
  for before in new left; do
    [ "$before" = new ] || mkdir -m 0755 "$work/place"
    run "$path" 0 bash scripts/where.sh 3
    [ "$status" -eq 3 ] || fail "$system, place $before: a root run's status came out as $status, not 3: $out"
    ran_in=$(sed -n 's/^ran in //p' <<<"$out")
    [[ $ran_in == "$work/place"* ]] || fail "$system, place $before: a root run ran in '$ran_in': $out"
    if grep -Eq "$complaints" <<<"$out"; then fail "$system, place $before: a root run: $out"; fi
    # A place of its own goes; the fixed one is gone or empty.
    left=$(find "$work" -maxdepth 1 -name 'place.*')
    [ -d "$work/place" ] && left="$left $(find "$work/place" -mindepth 1 -maxdepth 1)"
    [ -z "${left// /}" ] || fail "$system, place $before: a root run left $left"
    rm -rf "$work"/place*
  done

  run "$path" $user bash scripts/stages.sh
  [ "$status" -eq 0 ] || fail "$system: the stage table: exited $status: $out"
  grep -Eq '^processors: [1-9][0-9]*$' <<<"$out" || fail "$system: no processor count: $out"
  grep -Eq '^ +[0-9]+  second stage$' <<<"$out" && grep -Eq '^ +[0-9]+  in all$' <<<"$out" ||
    fail "$system: no stage table: $out"
  if grep -Eq "$complaints" <<<"$out"; then fail "$system: the stage table: $out"; fi
done

# The stand-ins refuse what the systems refuse, or this proves nothing.
for refused in "stat -c %u /" "readlink -f /" "mktemp -p /tmp" "date -d yesterday"; do
  # shellcheck disable=SC2086
  if PATH="$mac" $refused >/dev/null 2>&1; then fail "the macOS stand-in took $refused"; fi
done
printf 'x\n' >"$work/edited"
if PATH="$mac" sed -i 's/x/y/' "$work/edited" 2>/dev/null && [ "$(cat "$work/edited")" = y ]; then
  fail "the macOS stand-in of sed took -i without a suffix"
fi
for missing in nproc taskset timeout setpriv flock; do
  if PATH="$mac" command -v "$missing" >/dev/null 2>&1; then fail "the macOS PATH has $missing"; fi
done

if [ $failures -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "the quick start's scripts run with macOS's tools and with BusyBox's"
