// An owned POSIX file descriptor.
#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>

namespace trov::platform {

// An owned file descriptor.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool open() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes it, throwing std::system_error saying `what` failed when the
  // system refuses (a seccomp filter): a pipe end this process cannot
  // close would keep its reader waiting for an end that never comes.
  void close_or_throw(const std::string& what);

 private:
  int fd_ = -1;
};

// Held while a descriptor is made close-on-exec in two steps (where the
// system cannot do it in one) and while a child is started, so that no
// child of ours inherits a half-made descriptor.
std::mutex& descriptor_lock() noexcept;

// A new pipe whose ends close on exec and, when asked, do not block;
// throws std::system_error saying what `what` was for.
std::pair<Fd, Fd> cloexec_pipe(const char* what, bool nonblocking = false);

}  // namespace trov::platform
