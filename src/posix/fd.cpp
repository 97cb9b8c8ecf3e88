// Descriptors that close on exec, made atomically where the system can.
#include "posix/fd.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>

#include "posix/config.hpp"
#include "trov/error.hpp"

namespace trov::platform {

std::mutex& descriptor_lock() noexcept {
  static std::mutex lock;
  return lock;
}

void Fd::close_or_throw(const std::string& what) {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  // EINTR leaves it closed, on Linux as elsewhere POSIX allows.
  if (::close(fd) != 0 && errno != EINTR) throw os_error(errno, what);
}

std::pair<Fd, Fd> cloexec_pipe(const char* what, bool nonblocking) {
  int fds[2];
#if TROV_HAVE_PIPE2
  if (::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0) throw os_error(errno, std::string("creating a pipe for ") + what);
  return {Fd(fds[0]), Fd(fds[1])};
#else
  const std::lock_guard lock(descriptor_lock());
  if (::pipe(fds) != 0) throw os_error(errno, std::string("creating a pipe for ") + what);
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  for (const int fd : fds) {
    const int status = ::fcntl(fd, F_GETFL);
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        (nonblocking && (status < 0 || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0))) {
      throw os_error(errno, std::string("creating a pipe for ") + what);
    }
  }
  return {std::move(read_end), std::move(write_end)};
#endif
}

}  // namespace trov::platform
