#include "floor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace bench {
namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

PipedChild spawn_piped(char* const argv[], char* const envp[], int pipe_bytes) {
  int in[2];
  int out[2];
  int err[2];
  if (!cloexec_pipe(in) || !cloexec_pipe(out) || !cloexec_pipe(err)) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  PipedChild child;
  const int rc = ::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv, envp != nullptr ? envp : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    die(argv[0]);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  if (pipe_bytes > 0) {
    set_pipe_size(child.out, pipe_bytes);
    set_pipe_size(child.err, pipe_bytes);
  }
  return child;
}

bool feed_and_drain(PipedChild& child, std::string_view input, char* out, std::size_t out_cap,
                    std::size_t* out_size, char* err, std::size_t err_cap, std::size_t* err_size) {
  // Small inputs fit the pipe: one blocking write, then close.
  while (!input.empty()) {
    const ssize_t n = ::write(child.in, input.data(), input.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(child.in);
  child.in = -1;
  *out_size = 0;
  *err_size = 0;
  bool fits = true;
  while (child.out >= 0 || child.err >= 0) {
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = i == 0 ? child.out : child.err;
      char* base = i == 0 ? out : err;
      std::size_t& size = i == 0 ? *out_size : *err_size;
      const std::size_t cap = i == 0 ? out_cap : err_cap;
      if (size == cap) fits = false;
      const ssize_t n = ::read(fd, base + size, size < cap ? cap - size : 0);
      if (n > 0) {
        size += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR || size == cap) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  return fits;
}

int reap(pid_t pid, rusage* usage) {
  int status = 0;
  rusage ignored{};
  while (::wait4(pid, &status, 0, usage != nullptr ? usage : &ignored) < 0) {
    if (errno != EINTR) die("wait4");
  }
  return status;
}

int run_silent(char* const argv[], rusage* usage) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    die(argv[0]);
  }
  return reap(pid, usage);
}

}  // namespace bench
