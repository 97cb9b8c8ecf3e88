// How the library words a system error, in the running C library's words:
// glibc, musl and macOS describe some errors differently.
#pragma once

#include <cstring>
#include <string>

namespace selftest {

// "<strerror(errno_value)> (os error <errno_value>)".
inline std::string os_text(int errno_value) {
  return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

}  // namespace selftest
