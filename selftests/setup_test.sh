#!/usr/bin/env bash
# The two quick-start scripts on systems other than Debian: with a stand-in
# for Homebrew, apk, dnf or pacman on PATH and no dpkg-query, each must ask
# that manager for exactly the packages of its system, install them when it
# may (Homebrew as the user, the others as root), print the one command to
# run when it may not, ask for nothing when all are there, and with no
# manager name what the build needs and go on.
. "$(dirname "${BASH_SOURCE[0]}")/script_test.sh"

# The packages each system is asked for: the suite's, then also the
# self-tests'; and the words that install them there.
suite_packages() {
  case $1 in
    brew) echo "cmake ninja nlohmann-json" ;;
    apk) echo "cmake samurai g++ musl-dev nlohmann-json" ;;
    dnf) echo "cmake ninja-build gcc-c++ json-devel" ;;
    pacman) echo "cmake ninja gcc nlohmann-json" ;;
  esac
}
selftest_extra() {
  case $1 in
    brew) echo "googletest google-benchmark python3 pyyaml" ;;
    apk) echo "gtest-dev benchmark-dev python3 py3-yaml" ;;
    dnf) echo "gtest-devel gmock-devel google-benchmark-devel python3 python3-pyyaml" ;;
    pacman) echo "gtest benchmark python python-yaml" ;;
  esac
}
install_words() {
  case $1 in
    brew) echo "brew install" ;;
    apk) echo "apk add --no-cache" ;;
    dnf) echo "dnf install -y" ;;
    pacman) echo "pacman -S --needed --noconfirm" ;;
  esac
}

# A directory of the few tools the scripts use, without the system's package
# tools and without cmake, so that a script that goes on stops right after.
tools="$work/tools"
mkdir -p "$tools"
for t in bash sh env cat grep sed tr mktemp dirname rm head sort nproc tar setpriv; do
  if p=$(command -v "$t"); then ln -s "$p" "$tools/$t"; fi
done
# id -u answers as the test says: root or a user.
cat >"$tools/id" <<'EOF'
#!/bin/sh
if [ "$1" = -u ] && [ $# -eq 1 ]; then echo "$STANDIN_UID"; exit 0; fi
exec /usr/bin/id "$@"
EOF

# Stand-ins: each records what it was asked and answers as its manager does
# for an installed package (in STANDIN_INSTALLED) and a missing one.
make_standins() {  # dir manager
  local dir=$1
  local installed='installed() { case " $STANDIN_INSTALLED " in *" $1 "*) return 0 ;; esac; return 1; }'
  case $2 in
    brew)
      cat >"$dir/brew" <<EOF
#!/bin/sh
echo "brew \$*" >>"\$STANDIN_LOG"
$installed
case \$1 in
  list) [ "\$2" = --versions ] || exit 2; installed "\$3" && { echo "\$3 1.0"; exit 0; }; exit 1 ;;
  install) exit 0 ;;
esac
exit 2
EOF
      ;;
    apk)
      cat >"$dir/apk" <<EOF
#!/bin/sh
echo "apk \$*" >>"\$STANDIN_LOG"
$installed
case \$1 in
  info) [ "\$2" = -e ] || exit 2; installed "\$3" && { echo "\$3"; exit 0; }; exit 1 ;;
  add) exit 0 ;;
esac
exit 2
EOF
      ;;
    dnf)
      cat >"$dir/dnf" <<EOF
#!/bin/sh
echo "dnf \$*" >>"\$STANDIN_LOG"
[ "\$1" = install ] && exit 0
exit 2
EOF
      cat >"$dir/rpm" <<EOF
#!/bin/sh
echo "rpm \$*" >>"\$STANDIN_LOG"
$installed
[ "\$1" = -q ] && [ "\$2" = --quiet ] || exit 2
installed "\$3" && exit 0
exit 1
EOF
      ;;
    pacman)
      cat >"$dir/pacman" <<EOF
#!/bin/sh
echo "pacman \$*" >>"\$STANDIN_LOG"
$installed
case \$1 in
  -Q) installed "\$2" && { echo "\$2 1.0-1"; exit 0; }; echo "error: package '\$2' was not found" >&2; exit 1 ;;
  -S) exit 0 ;;
esac
exit 2
EOF
      ;;
  esac
  chmod +x "$dir"/*
}
chmod +x "$tools/id"

# Runs `script` with `manager`'s stand-in (none: no manager), as uid `uid`,
# with `installed` installed; sets out (stderr), status and log.
run_script() {  # script manager uid installed
  local bin="$work/bin-$2"
  rm -rf "$bin" && mkdir -p "$bin"
  [ "$2" = none ] || make_standins "$bin" "$2"
  : >"$work/log"
  status=0
  out=$(cd "$root" && PATH="$bin:$tools" STANDIN_LOG="$work/log" STANDIN_UID=$3 STANDIN_INSTALLED="$4" \
    TROV_SELFTEST_MOVED=1 bash "$1" 2>&1 >/dev/null) || status=$?
  log=$(cat "$work/log")
}

# Whether the script went past the packages: it then runs cmake, which is not here.
went_on() { [[ $out == *"cmake: command not found"* ]]; }

for script in scripts/suite.sh scripts/selftest.sh; do
  for manager in brew apk dnf pacman; do
    packages=$(suite_packages "$manager")
    [ "$script" = scripts/selftest.sh ] && packages+=" $(selftest_extra "$manager")"
    words=$(install_words "$manager")
    what="$script with $manager"
    # Who may install: the user with Homebrew, root with the others.
    if [ "$manager" = brew ]; then may=1000 may_not=0; else may=0 may_not=1000; fi

    run_script "$script" "$manager" $may ""
    installs=$(grep -E "^(brew install|apk add|dnf install|pacman -S) " <<<"$log")
    [ "$installs" = "$words $packages" ] ||
      fail "$what, nothing installed: asked to install [$installs], not [$words $packages]"
    went_on || fail "$what: did not go on after installing ($status): $out"

    run_script "$script" "$manager" $may "$packages"
    grep -qE "^(brew install|apk add|dnf install|pacman -S) " <<<"$log" &&
      fail "$what, all installed: asked to install: $(grep -E ' (install|add|-S) ' <<<"$log")"
    went_on || fail "$what, all installed: did not go on ($status): $out"

    run_script "$script" "$manager" $may_not ""
    grep -qE "^(brew install|apk add|dnf install|pacman -S) " <<<"$log" &&
      fail "$what, not allowed to install: installed anyway"
    prefix="sudo "
    [ "$manager" = brew ] && prefix=""
    [[ $out == *"missing packages; install them with:"$'\n'"  $prefix$words $packages"* ]] ||
      fail "$what, not allowed to install: did not print the command: $out"
    [ "$status" -eq 1 ] || fail "$what, not allowed to install: exit status $status, not 1"
  done

  run_script "$script" none 0 ""
  [[ $out == *"note: no package manager known here (apt, brew, apk, dnf, pacman); the build needs CMake 3.22 or later, Ninja, a C++20 compiler"* ]] ||
    fail "$script with no manager: did not name what the build needs: $out"
  if [ "$script" = scripts/selftest.sh ]; then
    [[ $out == *"GoogleTest, GoogleMock, Google Benchmark, Python 3, PyYAML"* ]] || fail "$script with no manager: $out"
  fi
  went_on || fail "$script with no manager: did not go on ($status): $out"
done

if [ $failures -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "setup scripts: every system asked for exactly its packages"
