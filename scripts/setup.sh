# Sourced by the other scripts: makes sure the packages a step needs are
# installed, with the system's own package manager. As root (on macOS: as
# the user, as Homebrew wants) it installs what is missing; otherwise it
# prints the one command to run and stops. With no manager it knows, it
# names what the build needs and goes on.
# Usage: require_needs NEED...     (needs: the first column of the table below)
#        require_packages PACKAGE...   (Debian packages by name, for CI's stages)

# What the build needs, and each manager's package for it ("-": nothing to
# install there). From each system's package index: Debian's, Homebrew's
# formulae, Alpine's aports, Fedora's packages, Arch's repositories. On
# macOS the compiler is Apple Clang, from Xcode or its command line tools
# (xcode-select --install).
#        need       apt                 brew              apk            dnf                     pacman
PACKAGE_TABLE='
         cmake      cmake               cmake             cmake          cmake                   cmake
         ninja      ninja-build         ninja             samurai        ninja-build             ninja
         c++        g++                 -                 g++            gcc-c++                 gcc
         libc       -                   -                 musl-dev       -                       -
         json       nlohmann-json3-dev  nlohmann-json     nlohmann-json  json-devel              nlohmann-json
         gtest      libgtest-dev        googletest        gtest-dev      gtest-devel             gtest
         gmock      libgmock-dev        googletest        gtest-dev      gmock-devel             gtest
         benchmark  libbenchmark-dev    google-benchmark  benchmark-dev  google-benchmark-devel  benchmark
         python     python3             python3           python3        python3                 python
         yaml       python3-yaml        pyyaml            py3-yaml       python3-pyyaml          python-yaml
'
# The words for what each need is, when no known manager can install it.
need_words() {
  case $1 in
    cmake) echo "CMake 3.22 or later" ;;
    ninja) echo "Ninja" ;;
    c++) echo "a C++20 compiler (g++ 11, clang 16, Apple Clang 15 or later)" ;;
    libc) echo "the C library's headers" ;;
    json) echo "nlohmann/json 3" ;;
    gtest) echo "GoogleTest" ;;
    gmock) echo "GoogleMock" ;;
    benchmark) echo "Google Benchmark" ;;
    python) echo "Python 3" ;;
    yaml) echo "PyYAML" ;;
  esac
}

SUITE_NEEDS=(cmake ninja c++ libc json)
SELFTEST_NEEDS=("${SUITE_NEEDS[@]}" gtest gmock benchmark python yaml)

# The package manager this system has: apt, brew, apk, dnf, pacman, or none.
package_manager() {
  local m
  if command -v dpkg-query >/dev/null 2>&1; then echo apt; return; fi
  for m in brew apk dnf pacman; do
    if command -v "$m" >/dev/null 2>&1; then echo "$m"; return; fi
  done
  echo none
}

# The packages of `manager` for the needs given, each once, in table order.
packages_for() {  # manager need...
  local manager=$1 column need row p
  shift
  case $manager in apt) column=2 ;; brew) column=3 ;; apk) column=4 ;; dnf) column=5 ;; pacman) column=6 ;; *) return 0 ;; esac
  local seen=" "
  while read -r -a row; do
    [ ${#row[@]} -gt 0 ] || continue
    for need in "$@"; do
      [ "${row[0]}" = "$need" ] || continue
      p=${row[$((column - 1))]}
      if [ "$p" != - ] && [[ $seen != *" $p "* ]]; then
        seen+="$p "
        echo "$p"
      fi
    done
  done <<<"$PACKAGE_TABLE"
}

# Whether `manager` has `package` installed, asked as that manager answers.
is_installed() {  # manager package
  case $1 in
    brew) brew list --versions "$2" >/dev/null 2>&1 ;;
    apk) apk info -e "$2" >/dev/null 2>&1 ;;
    dnf) rpm -q --quiet "$2" >/dev/null 2>&1 ;;
    pacman) pacman -Q "$2" >/dev/null 2>&1 ;;
  esac
}

# The command that installs `packages` with `manager`, as words.
install_command() {  # manager package...
  local manager=$1
  shift
  case $manager in
    brew) echo brew install "$@" ;;
    apk) echo apk add --no-cache "$@" ;;
    dnf) echo dnf install -y "$@" ;;
    pacman) echo pacman -S --needed --noconfirm "$@" ;;
  esac
}

require_needs() {
  local manager
  manager=$(package_manager)
  if [ "$manager" = none ]; then
    local need list=""
    for need in "$@"; do list+="${list:+, }$(need_words "$need")"; done
    echo "note: no package manager known here (apt, brew, apk, dnf, pacman); the build needs $list" >&2
    return 0
  fi
  local packages=() p
  while read -r p; do [ -n "$p" ] && packages+=("$p"); done < <(packages_for "$manager" "$@")
  if [ "$manager" = apt ]; then
    require_packages ${packages[@]+"${packages[@]}"}
    return
  fi
  local missing=()
  for p in ${packages[@]+"${packages[@]}"}; do
    is_installed "$manager" "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local command=()
  read -r -a command < <(install_command "$manager" ${missing[@]+"${missing[@]}"})
  # Homebrew installs as the user and refuses root; the others need root.
  local may=0
  if [ "$manager" = brew ]; then [ "$(id -u)" -ne 0 ] && may=1; else [ "$(id -u)" -eq 0 ] && may=1; fi
  if [ $may -eq 1 ]; then
    echo "installing: ${missing[*]+${missing[*]}}" >&2
    ${command[@]+"${command[@]}"} >&2
    return
  fi
  echo "missing packages; install them with:" >&2
  if [ "$manager" = brew ]; then
    echo "  ${command[*]+${command[*]}}   (as your own user, not root)" >&2
  else
    echo "  sudo ${command[*]+${command[*]}}" >&2
  fi
  exit 1
}

require_packages() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    return 0  # not Debian: trust the machine and let the build say what is missing
  fi
  local missing=() p provided
  # Names that an installed package provides count as installed: asking apt
  # for them would replace that package (NodeSource's nodejs provides npm).
  provided=$(dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' 2>/dev/null |
    sed -n 's/^ii *|//p' | tr ',' '\n' | sed 's/([^)]*)//; s/^ *//; s/ *$//')
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" &&
      ! grep -qxF "$p" <<<"$provided"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]+${missing[*]}}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends ${missing[@]+"${missing[@]}"} >/dev/null
  else
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]+${missing[*]}}" >&2
    exit 1
  fi
}

# Debian packages by name, for the stages only CI runs.
SUITE_PACKAGES=($(packages_for apt "${SUITE_NEEDS[@]}"))
SELFTEST_PACKAGES=($(packages_for apt "${SELFTEST_NEEDS[@]}"))
# The Windows stage: mingw-w64 cross-builds, Wine runs the result, GoogleTest
# is built from Debian's sources for the target.
WINDOWS_PACKAGES=(${SUITE_PACKAGES[@]+"${SUITE_PACKAGES[@]}"} googletest python3 python3-yaml bsdutils g++-mingw-w64-x86-64-posix wine wine64)
# The refused-calls tests build their launcher with libseccomp (libseccomp-dev).
# The platforms stage: clang 16 with libc++, g++ 11, zig's cross builds
# (zig itself comes from npm: scripts/zig.sh), qemu-user for aarch64.
PLATFORM_PACKAGES=(${SELFTEST_PACKAGES[@]+"${SELFTEST_PACKAGES[@]}"} clang-16 libc++-16-dev libc++abi-16-dev g++-11 qemu-user-static
  binfmt-support googletest nodejs npm)
# Mutation testing (scripts/mutants.sh): gcov comes with g++; libclang finds
# where to make each fault.
MUTANT_PACKAGES=(${SELFTEST_PACKAGES[@]+"${SELFTEST_PACKAGES[@]}"} python3-clang-16 libclang-16-dev)
# BusyBox's applets stand in for an Alpine container's tools in the tests
# of the scripts.
FULL_PACKAGES=(${SELFTEST_PACKAGES[@]+"${SELFTEST_PACKAGES[@]}"} clang libclang-rt-14-dev clang-tidy valgrind ccache
  libseccomp-dev busybox "${WINDOWS_PACKAGES[@]}" "${PLATFORM_PACKAGES[@]}" "${MUTANT_PACKAGES[@]}")

# As root, the tests of permissions run the suite as nobody, who must be
# able to walk to the build tree. From a checkout under a private directory
# (mktemp -d, /root) the calling script runs again from a copy that others
# can enter, which is removed afterwards; otherwise this returns.
# The copy goes to one fixed place while no other run holds it, so that a
# later run's compiles hit ccache, which keys the tests' compile lines on
# their absolute paths: flock holds the place for the run (a killed run's
# copy is emptied by the next), and a run that finds it held or not its
# own, or has no flock (macOS), takes a place of its own beside it.
# TROV_SELFTEST_COPY names another fixed place (for its tests).
# Usage (from the checkout's root): rerun_where_nobody_can_enter SCRIPT [ARG...]
rerun_where_nobody_can_enter() {
  if [ "$(id -u)" != 0 ] || [ -n "${TROV_SELFTEST_MOVED:-}" ] || ! id nobody >/dev/null 2>&1 ||
    nobody_can_enter "$PWD"; then
    return 0
  fi
  local fixed=${TROV_SELFTEST_COPY:-/tmp/trov-selftest} status=0
  if command -v flock >/dev/null 2>&1 &&
    { mkdir -m 0755 "$fixed" 2>/dev/null ||
      { [ -d "$fixed" ] && [ ! -L "$fixed" ] && [ "$(owner_of "$fixed")" = 0 ]; }; }; then
    # Held through descriptor 9 of this shell for as long as it runs; the
    # run itself gets the place without the descriptor, so that nothing it
    # leaves running holds the place (util-linux's and BusyBox's flock alike).
    exec 9<"$fixed"
    if flock -n 9; then
      _trov_rerun_in "$fixed" "$@" 9<&- || status=$?
      exit $status
    fi
    exec 9<&-
  fi
  # Beside the fixed place, where others can enter as they can there.
  _trov_rerun_in "$(mktemp -d "$fixed.XXXXXX")" "$@" || status=$?
  exit $status
}

# Whether the user nobody can enter DIR: asked as nobody where setpriv can
# switch to that user (util-linux's), else read from the modes of DIR and
# of each directory above it (others' search bit), which is what lets
# nobody in.
nobody_can_enter() {  # dir
  if setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups true 2>/dev/null; then
    setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups test -x "$1" 2>/dev/null
    return
  fi
  local dir=$1 mode
  while :; do
    mode=$(ls -ld "$dir" 2>/dev/null) || return 1
    case ${mode:9:1} in x | t) ;; *) return 1 ;; esac
    [ "$dir" != / ] || return 0
    dir=$(dirname "$dir")
  done
}

# The numeric owner of FILE, as ls -n shows it (stat's flags differ).
owner_of() {  # file
  ls -nd "$1" | awk '{ print $3 }'
}

# Copies the checkout into DIR (emptied first), runs SCRIPT there and empties
# DIR again. Usage: _trov_rerun_in DIR SCRIPT [ARG...]
_trov_rerun_in() {
  _trov_moved=$1
  shift
  trap '_trov_empty "$_trov_moved"; rmdir "$_trov_moved" 2>/dev/null || true' EXIT
  _trov_empty "$_trov_moved"
  chmod 0755 "$_trov_moved"
  echo "note: nobody cannot enter $PWD; running from a copy in $_trov_moved"
  local entry
  for entry in .[!.]* ..?* *; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    [ "$entry" != build ] || continue
    cp -RPp "./$entry" "$_trov_moved/"
  done
  local status=0
  (cd "$_trov_moved" && TROV_SELFTEST_MOVED=1 bash "$@") || status=$?
  return $status
}

# Removes what DIR holds, not DIR.
_trov_empty() {  # dir
  find "$1" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
}

# How many processors builds and tests may use: nproc's count where it is
# there (it heeds a CPU set such as taskset makes), else the system's
# (getconf; macOS and the BSDs: sysctl), else 2.
processor_count() {
  local n
  n=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null) || n=
  case $n in '' | *[!0-9]*) n=2 ;; esac
  echo "$n"
}

# The builds of the script that calls this compile through ccache when it is
# installed: a later run from the same checkout path compiles almost nothing.
# The compiler is known by its content, not its time stamp, because the zig
# toolchain's compilers are scripts each configure writes anew. CMake takes
# the launcher from the environment when it configures a build directory.
use_ccache_if_present() {
  command -v ccache >/dev/null 2>&1 || return 0
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_COMPILERCHECK=content CCACHE_DEPEND=1
}

# Starts a stage of a long script: a line with the time so far, and, when
# TROV_STAGE_LOG names a file, the stage and its start for stage_table.
step() {
  printf '\n=== [%d s] %s\n' "$SECONDS" "$*"
  if [ -n "${TROV_STAGE_LOG:-}" ]; then printf '%d\t%s\n' "$SECONDS" "$*" >>"$TROV_STAGE_LOG"; fi
}

# Prints how long each stage of TROV_STAGE_LOG took, the last one ending now.
stage_table() {
  [ -n "${TROV_STAGE_LOG:-}" ] && [ -s "$TROV_STAGE_LOG" ] || return 0
  printf '\n=== stages (seconds)\n'
  awk -F '\t' -v end="$SECONDS" '
    { start[NR] = $1; name[NR] = $2 }
    END {
      for (i = 1; i <= NR; i++) {
        stop = i < NR ? start[i + 1] : end
        printf "%6d  %s\n", stop - start[i], name[i]
      }
      printf "%6d  in all\n", end - start[1]
    }' "$TROV_STAGE_LOG"
}
