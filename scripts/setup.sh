# Sourced by the other scripts: makes sure the Debian packages a step needs
# are installed. As root it installs what is missing; otherwise it prints the
# one apt-get line needed and stops.
# Usage: require_packages PACKAGE...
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
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

SUITE_PACKAGES=(cmake ninja-build g++ nlohmann-json3-dev)
SELFTEST_PACKAGES=("${SUITE_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev python3)
# The Windows stage: mingw-w64 cross-builds, Wine runs the result, GoogleTest
# is built from Debian's sources for the target.
WINDOWS_PACKAGES=("${SUITE_PACKAGES[@]}" googletest python3 bsdutils g++-mingw-w64-x86-64-posix wine wine64)
# The platforms stage: clang 16 with libc++, g++ 11, zig's cross builds
# (zig itself comes from npm: scripts/zig.sh), qemu-user for aarch64.
PLATFORM_PACKAGES=("${SELFTEST_PACKAGES[@]}" clang-16 libc++-16-dev libc++abi-16-dev g++-11 qemu-user-static
  binfmt-support googletest nodejs npm)
FULL_PACKAGES=("${SELFTEST_PACKAGES[@]}" clang libclang-rt-14-dev clang-tidy valgrind "${WINDOWS_PACKAGES[@]}"
  "${PLATFORM_PACKAGES[@]}")

# As root, the tests of permissions run the suite as nobody, who must be
# able to walk to the build tree. From a checkout under a private directory
# (mktemp -d, /root) the calling script runs again from a copy that others
# can enter, which is removed afterwards; otherwise this returns.
# Usage (from the checkout's root): rerun_where_nobody_can_enter SCRIPT [ARG...]
rerun_where_nobody_can_enter() {
  if [ "$(id -u)" != 0 ] || [ -n "${TROV_SELFTEST_MOVED:-}" ] || ! id nobody >/dev/null 2>&1 ||
    setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups test -x "$PWD" 2>/dev/null; then
    return 0
  fi
  _trov_moved=$(mktemp -d /tmp/trov-selftest.XXXXXX)
  trap 'rm -rf "$_trov_moved"' EXIT
  chmod 0755 "$_trov_moved"
  echo "note: nobody cannot enter $PWD; running from a copy in $_trov_moved"
  tar --exclude=./build -cf - . | tar -C "$_trov_moved" -xf -
  local status=0
  (cd "$_trov_moved" && TROV_SELFTEST_MOVED=1 bash "$@") || status=$?
  exit $status
}
