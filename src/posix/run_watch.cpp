/*
 * Words what a run in progress is waiting for: its child, or whatever still holds the output pipes
 * after the child exited.
 */
#include "posix/run_watch.hpp"

#include <signal.h>
#include <sys/wait.h>

#include "posix/child_exit.hpp"
#include "posix/reaper.hpp"

namespace trov {

RunWatch::RunWatch() : state_(std::make_unique<State>()) {}

// Defaulted here, where State is complete, as unique_ptr needs to delete it.
RunWatch::~RunWatch() = default;

std::string RunWatch::describe() const {
  const std::lock_guard lock(state_->mutex);
  const pid_t pid = state_->pid;
  if (pid <= 0) return {};
  std::string name = state_->program;
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, its status still there to collect. With WNOHANG, waitid
  // also returns 0 when nothing has exited, so success alone proves no exit.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0 || !platform::reports_exit(info, pid)) {
    return name + " (process " + std::to_string(pid) + ") is still running";
  }
  const ExitStatus status = info.si_code == CLD_EXITED
                                ? ExitStatus::exited(static_cast<std::uint32_t>(info.si_status))
                                : ExitStatus::signaled(info.si_status, info.si_code == CLD_DUMPED);
  std::string text = name + " exited (" + status.to_string() + ")";
  const std::vector<pid_t> holders = platform::pipe_holders(state_->pipes);
  // Also empty where the system cannot tell who holds a pipe, so the text names no process.
  if (holders.empty()) return text + ", but something it started still holds its output open";
  std::vector<std::string> names;
  names.reserve(holders.size());
  for (const pid_t holder : holders) names.push_back(platform::process_text(holder));
  return text + ", but " + platform::listed(names) + (holders.size() == 1 ? " still holds" : " still hold") +
         " its output open";
}

}  // namespace trov
