// What escapes a run's process group (a daemon: fork, setsid, fork) and
// how it is still ended with the run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trov::platform {

// Makes this process the reaper of its orphaned descendants, so that an
// escaped process comes back to it instead of to init (Linux:
// PR_SET_CHILD_SUBREAPER; FreeBSD: PROC_REAP_ACQUIRE). macOS has no such
// facility: there an escaped process is out of reach, and so it is where
// the system refuses, or the build leaves it off (TROV_SUBREAPER=OFF).
void become_subreaper() noexcept;

// Whether escaped descendants come back to this process to be ended: as
// become_subreaper's request was answered, or, where it never asked, as
// the system says.
[[nodiscard]] bool reaps_escaped() noexcept;

// How this build asks for escaped processes back, for chosen_paths.
[[nodiscard]] std::string reaper_path();

// A process, as a message names it: "process 4242 (helper)".
[[nodiscard]] std::string process_text(pid_t pid);

// Names as a message lists them: "A", "A and B", "A, B and C".
[[nodiscard]] std::string listed(const std::vector<std::string>& names);

// The processes other than this one that hold an end of one of `pipes`
// ((device, inode) pairs), in ascending order; empty where the system
// cannot tell (only Linux can, through /proc).
[[nodiscard]] std::vector<pid_t> pipe_holders(const std::vector<std::pair<dev_t, ino_t>>& pipes);

// What a sweep could not end.
struct Swept {
  // Those that would not end, as process_text names them.
  std::vector<std::string> stuck;
  // Whether what came back could not be told from older children of this
  // process (no /proc to tell their start), and so was left running.
  bool untold = false;
};

// Keeps, for take_left_running_notes(), that a run of `program` left
// running what would not end (`stuck`, as process_text names them).
void note_left_running(const std::string& program, const std::vector<std::string>& stuck) noexcept;

// Counts one run in flight for as long as it lives. Every run in flight at
// once forms a batch; whatever any of them left behind cannot be told
// apart, so the last of the batch to end ends it all. A process started
// before the batch began is never touched: with /proc to read its start
// time from, it is told apart; without, what came back is found by asking
// the system about each process id (only a child of this process is
// answered for), and only when this process had no child at all when the
// batch began; otherwise it is left running and said so.
//
// Where this process was refused the reaper it asked to be (a seccomp
// filter, an old kernel, or a build without one), what escapes never comes
// back; where /proc shows it, it is found by the environment the run gave
// its tool, which what the tool starts inherits: every one of `marks`
// (NAME=VALUE entries, one of them unique to the run, as a test's home is),
// in a process started since the run began.
class RunInFlight {
 public:
  // A run of `program` whose child is given the variables `marks`.
  RunInFlight(std::string program, std::vector<std::string> marks);
  RunInFlight(const RunInFlight&) = delete;
  RunInFlight& operator=(const RunInFlight&) = delete;
  // Sweeps, unless sweep() already did, and says what would not end.
  ~RunInFlight();

  // The run's own child, once started.
  void started(pid_t pid) noexcept;

  // Once the run's own child is reaped: when this is the last run in flight,
  // ends every process of the batch's that escaped its run's group: those
  // that came back to this process since the batch began, or, refused the
  // reaper, those /proc shows by their environment. Returns what it could
  // not end. Only the first call does anything.
  Swept sweep() noexcept;

 private:
  // Ends the processes /proc shows by the run's marks; under batch_mutex.
  Swept end_escaped() noexcept;

  std::string program_;
  std::vector<std::string> marks_;
  bool swept_ = false;
#ifdef __linux__
  // Clock ticks since boot when the run began.
  std::uint64_t start_ = 0;
#endif
};

}  // namespace trov::platform
