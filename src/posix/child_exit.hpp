// What waitid says of a child: whether it has exited, and how.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace trov::platform {

// Whether `info`, filled by waitid(P_PID, pid, ..., WEXITED | WNOWAIT ...),
// tells of the exit of `pid`: its id, and a code for an ended process.
// macOS can answer WEXITED | WNOWAIT | WNOHANG with a child that has only
// stopped (CLD_STOPPED); that, a continue or a trap is no exit, and neither
// is WNOHANG's answer that nothing happened (si_pid 0).
[[nodiscard]] inline bool reports_exit(const siginfo_t& info, pid_t pid) noexcept {
  return info.si_pid == pid && (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
}

}  // namespace trov::platform
