// Whole-file writes and the report's streams on POSIX systems.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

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

namespace {

// Waits until `fd` takes more bytes, or `stop` is asked for: then throws,
// saying `what` failed. The wake-up pipe is made the first time a wait is
// needed, so a reader that keeps up costs nothing but a look. Where poll is
// refused (a seccomp filter), a blocking stream is left to its write, which
// then waits as it would without a stop, and a non-blocking one
// (`nonblocking`: its write just found it full) is tried again soon.
void wait_for_room(int fd, const StopToken& stop, std::optional<std::pair<Fd, Fd>>& wake,
                   std::optional<StopCallback>& on_stop, const std::string& what, bool nonblocking) {
  pollfd now{fd, POLLOUT, 0};
  const int ready_now = ::poll(&now, 1, 0);
  if (ready_now > 0) return;
  if (ready_now < 0 && (errno == EPERM || errno == ENOSYS)) {
    if (stop.stop_requested()) throw os_error(ECANCELED, what);
    if (nonblocking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  if (!wake && stop.stop_possible()) {
    wake = cloexec_pipe("waking a report's write", true);
    const int wake_fd = wake->second.get();
    on_stop.emplace(stop, [wake_fd] {
      const char byte = 1;
      static_cast<void>(::write(wake_fd, &byte, 1));
    });
  }
  for (;;) {
    if (stop.stop_requested()) throw os_error(ECANCELED, what);
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake ? wake->first.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, wake ? 2 : 1, -1);
    if (ready < 0 && errno != EINTR) throw os_error(errno, what);
    if (ready > 0 && fds[0].revents != 0) return;
  }
}

}  // namespace

void write_all(FileHandle handle, std::string_view bytes, const std::string& what, const StopToken& stop) {
  const int fd = static_cast<int>(handle);
  // A pipe whose reader stalls fills up, and a write to it then waits as
  // long as the reader does. With a stop to heed, each piece is at most
  // what a pipe always takes whole once poll says it has room (PIPE_BUF),
  // so that the waiting is done in poll, which the stop ends.
  struct stat st {};
  const bool pipe = stop.stop_possible() && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  std::optional<std::pair<Fd, Fd>> wake;
  std::optional<StopCallback> on_stop;
  while (!bytes.empty()) {
    if (pipe) wait_for_room(fd, stop, wake, on_stop, what, false);
    const std::size_t piece = pipe ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
    const ssize_t n = ::write(fd, bytes.data(), piece);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking stream set up by whoever started us: wait for room.
      wait_for_room(fd, stop, wake, on_stop, what, true);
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
