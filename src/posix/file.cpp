// Whole-file writes on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform.hpp"
#include "posix/fd.hpp"
#include "trov/error.hpp"

namespace trov::platform {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.open()) throw os_error(errno, "cannot create " + path.string());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, "cannot write " + path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a delayed write error; it must not go unnoticed.
  if (::close(fd.release()) != 0) throw os_error(errno, "cannot write " + path.string());
}

FileHandle standard_stream(int which) noexcept { return which; }

void occupy_standard_streams() noexcept {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only: a report written to it fails with EBADF, as it would on
    // the closed stream, and says so. The lowest free number is `fd`.
    int placeholder = ::open("/dev/null", O_RDONLY);
    if (placeholder < 0) placeholder = ::open("/", O_RDONLY | O_DIRECTORY);
    if (placeholder > fd) {
      ::dup2(placeholder, fd);
      ::close(placeholder);
    }
  }
}

FileHandle create_file(const std::filesystem::path& path, const std::string& what) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw os_error(errno, what);
  return fd;
}

void write_all(FileHandle handle, std::string_view bytes, const std::string& what) {
  const int fd = static_cast<int>(handle);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking stream set up by whoever started us: wait for room.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) throw os_error(errno, what);
      continue;
    }
    throw os_error(errno, what);
  }
}

void close_file(FileHandle handle, const std::string& what) {
  if (::close(static_cast<int>(handle)) != 0) throw os_error(errno, what);
}

void discard_file(FileHandle handle) noexcept { ::close(static_cast<int>(handle)); }

}  // namespace trov::platform
