// The plainest ways of doing the unavoidable work, used as floors: a child
// started with three pipes, fed, drained with one poll loop into buffers the
// caller provides, and reaped. No error recovery beyond what a measurement needs.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

#include "posix/config.hpp"

namespace bench {

// A pipe whose ends close on exec: pipe2 where the library takes it, else
// pipe and FD_CLOEXEC (macOS), which is enough here, where no other thread
// starts a child meanwhile. False when the system refuses.
inline bool cloexec_pipe(int ends[2]) {
#if TROV_HAVE_PIPE2
  return ::pipe2(ends, O_CLOEXEC) == 0;
#else
  if (::pipe(ends) != 0) return false;
  return ::fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0;
#endif
}

// Sets the size of the pipe `fd` is an end of, where the system lets it be set.
inline void set_pipe_size([[maybe_unused]] int fd, [[maybe_unused]] int bytes) {
#if TROV_HAVE_F_SETPIPE_SZ
  ::fcntl(fd, F_SETPIPE_SZ, bytes);
#endif
}

struct PipedChild {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `argv[0]` with new pipes on 0, 1 and 2 and the environment `envp`
// (this process's when null); enlarges the output pipes to `pipe_bytes`,
// 1 MiB as the library's fast path does (where the system can), or with 0
// keeps the system's size, as its portable path does. Aborts the process on failure: a floor that
// cannot start is no measurement.
PipedChild spawn_piped(char* const argv[], char* const envp[] = nullptr, int pipe_bytes = 1 << 20);

// Writes `input` and closes it while reading both outputs into
// [out, out + out_cap) and [err, err + err_cap) until both end. Returns false
// when a buffer is too small. Sizes read are stored in *out_size, *err_size.
bool feed_and_drain(PipedChild& child, std::string_view input, char* out, std::size_t out_cap,
                    std::size_t* out_size, char* err, std::size_t err_cap, std::size_t* err_size);

// Waits for the child; returns its wait status. `usage`, when given, receives its resource use.
int reap(pid_t pid, rusage* usage = nullptr);

// Starts `argv[0]` with 0 on /dev/null and 1, 2 on /dev/null, waits, and
// returns the wait status; `usage` as for reap.
int run_silent(char* const argv[], rusage* usage = nullptr);

}  // namespace bench
