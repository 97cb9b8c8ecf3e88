// What this system offers the tests beyond POSIX, found when they run: each
// check gives the reason a test that needs it is skipped ("needs ..."), or
// nothing when it is there. macOS has none of them; a Linux sandbox or an
// old kernel may lack some.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "emulated.hpp"

namespace selftest {

#ifndef _WIN32
// /proc, which lists processes, their descriptors, masks and start times.
inline std::string no_proc() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "needs /proc, which is not here (macOS has none; a sandbox may hide it)";
  ::close(fd);
  return {};
}

// A pseudo-terminal, to stand for a user's terminal.
inline std::string no_terminal() {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return "needs a pseudo-terminal, which the system does not open here (posix_openpt)";
  ::close(fd);
  return {};
}

// /dev/full, whose every write fails with ENOSPC.
inline std::string no_dev_full() {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  const char byte = 0;
  const bool full = fd >= 0 && ::write(fd, &byte, 1) < 0 && errno == ENOSPC;
  if (fd >= 0) ::close(fd);
  if (!full) return "needs /dev/full, to make a write fail with ENOSPC (macOS has none)";
  return {};
}

// Whether `check` holds in a child of this process, which keeps what it
// changes (a limit, a reaper) to itself.
template <typename Check>
bool holds_in_a_child(Check check) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(check() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A limit on the address space (ulimit -v) that the system enforces:
// macOS takes one and then maps past it.
inline std::string no_enforced_rlimit_as() {
  static const bool enforced = holds_in_a_child([] {
    constexpr std::size_t kLimit = std::size_t{256} << 20U;
    const rlimit limit{kLimit, kLimit};
    return ::setrlimit(RLIMIT_AS, &limit) == 0 &&
           ::mmap(nullptr, 4 * kLimit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED;
  });
  if (!enforced) return "needs a limit on the address space (RLIMIT_AS) that the system enforces; macOS does not";
  return {};
}
#endif

// Whether what leaves a tool's process group comes back to a suite run
// from here to be ended: on Windows the job holds it; on Linux the suite
// becomes a child subreaper, unless this build leaves that off or the
// system refuses it.
inline std::string no_reaper() {
#if defined(_WIN32)
  return {};
#elif !defined(TROV_SELFTEST_SUBREAPER) || !TROV_SELFTEST_SUBREAPER
  return "needs the subreaper, which this build leaves off (TROV_SUBREAPER=OFF), as macOS has none";
#elif defined(__linux__)
  if (kEmulated) return "needs the subreaper, which qemu-user does not emulate";
  static const bool granted =
      holds_in_a_child([] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) == 0; });
  if (!granted) return "needs the subreaper, which the system refuses (PR_SET_CHILD_SUBREAPER)";
  return {};
#else
  return "needs a subreaper: only Linux hands an escaped process back to the suite to end";
#endif
}

}  // namespace selftest
