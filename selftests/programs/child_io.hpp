// Whole-stream reads and writes for the tiny child programs, which use no
// library of the project so that what they report is their own.
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <string>
#include <string_view>

namespace child_io {

#ifdef _WIN32
// The C runtime's descriptors; binary_stdio() keeps them from translating.
inline int write_some(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size > (1U << 30U) ? (1U << 30U) : size));
}
inline int read_some(int fd, char* data, std::size_t size) { return ::_read(fd, data, static_cast<unsigned>(size)); }
// Text mode would turn LF into CR LF on the way out and CR LF into LF on the way in.
inline void binary_stdio() {
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}
#else
inline ssize_t write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
inline ssize_t read_some(int fd, char* data, std::size_t size) { return ::read(fd, data, size); }
inline void binary_stdio() {}
#endif

// Writes all of `bytes`; false when the descriptor stops taking them.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = write_some(fd, bytes.data(), bytes.size());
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
    const auto n = read_some(fd, chunk, sizeof chunk);
    if (n > 0) {
      all.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return all;
    }
  }
}

}  // namespace child_io
