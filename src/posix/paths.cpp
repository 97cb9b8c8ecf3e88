// The record of which way this build of the POSIX layer does each thing
// that has several, so that a test can tell a fallback from a fast path.
#include "platform.hpp"
#include "posix/config.hpp"
#include "posix/reaper.hpp"
#include "posix/spawn.hpp"

namespace trov::platform {

std::vector<std::pair<std::string, std::string>> chosen_paths() {
  return {
      {"spawn", spawn_path()},
      {"pipes", TROV_HAVE_PIPE2 ? "pipe2 with O_CLOEXEC" : "pipe, then FD_CLOEXEC under the descriptor lock"},
      {"signal names", TROV_HAVE_SIGABBREV_NP ? "sigabbrev_np" : TROV_HAVE_SIG2STR ? "sig2str" : "own table"},
      {"capture memory", TROV_HAVE_MREMAP ? (TROV_HAVE_MADV_HUGEPAGE ? "mremap with huge pages" : "mremap")
                                          : "reserved mapping"},
      {"pipe size", TROV_HAVE_F_SETPIPE_SZ ? "F_SETPIPE_SZ" : "system default"},
      {"child exit", TROV_HAVE_PIDFD_OPEN ? "pidfd_open, else polling" : "polling"},
      {"environment", TROV_HAVE_NSGETENVIRON ? "_NSGetEnviron" : "environ"},
      {"escaped processes", reaper_path()},
  };
}

}  // namespace trov::platform
