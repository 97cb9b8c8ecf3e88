// Whole-stream reads and writes for the tiny child programs, which use no
// library of the project so that what they report is their own.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace child_io {

// Writes all of `bytes`; false when the descriptor stops taking them.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads to the end of the stream, or to the first error.
inline std::string read_all(int fd) {
  std::string all;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      all.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return all;
    }
  }
}

}  // namespace child_io
