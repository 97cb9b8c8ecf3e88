# Sourced by the other scripts: makes sure the Debian packages a step needs
# are installed. As root it installs what is missing; otherwise it prints the
# one apt-get line needed and stops.
# Usage: require_packages PACKAGE...
require_packages() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    return 0  # not Debian: trust the machine and let the build say what is missing
  fi
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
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
FULL_PACKAGES=("${SELFTEST_PACKAGES[@]}" clang libclang-rt-14-dev clang-tidy valgrind "${WINDOWS_PACKAGES[@]}")
