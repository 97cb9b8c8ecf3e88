#include "posix/reaper.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifdef __FreeBSD__
#include <sys/procctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "platform.hpp"
#include "posix/config.hpp"

namespace trov::platform {
namespace {

// What the system answered when this process asked to be the reaper of
// its orphans.
enum class Answer { unasked, granted, refused };
std::atomic<Answer> reaper_answer{Answer::unasked};

// The batch of runs in flight: a subreaper is one per process, so its
// bookkeeping is too.
std::mutex batch_mutex;
int in_flight = 0;
// What runs left running that would not end, until it is taken, and each
// process said so far: a later sweep finds it again, and it is said once.
std::vector<std::string> left_running_notes;
std::vector<std::string> said_left_running;
#ifdef __linux__
// Clock ticks since boot when the batch began.
std::uint64_t batch_start = 0;
// Whether this process had a child when the batch began: without /proc
// such a child cannot be told from what came back since.
bool older_children = false;
// The first child a run of the batch started: what comes back later
// mostly has a higher id, so a search by id starts there.
pid_t first_started = 0;
// The line to say about what could not be ended, until it is taken.
std::optional<std::string> untold_note;
#endif

#ifdef __linux__
std::uint64_t boot_ticks() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1'000'000'000U;
}

struct ProcStat {
  char state = '?';
  pid_t parent = 0;
  std::uint64_t start = 0;
};

// /proc/PID/stat: "pid (name) state ppid ... starttime(22nd) ..."; the name
// may hold anything, so the fields are counted from its last ')'.
std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat s;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int i = 3; rest >> field; ++i) {
    if (i == 3) s.state = field.empty() ? '?' : field[0];
    if (i == 4) s.parent = static_cast<pid_t>(std::stol(field));
    if (i == 22) {
      s.start = std::stoull(field);
      return s;
    }
  }
  return std::nullopt;
}

// This process's children, as every thread of it lists them; without that
// list (a kernel built without it) every process is looked at. Nothing
// when /proc cannot tell (not mounted, as in a chroot or a sandbox).
std::optional<std::vector<pid_t>> children() {
  std::vector<pid_t> pids;
  std::error_code ec;
  bool listed = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    if (!in) continue;
    listed = true;
    for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  }
  if (listed) return pids;
  const pid_t self = ::getpid();
  if (!read_stat(self)) return std::nullopt;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (const auto s = read_stat(pid); s && s->parent == self) pids.push_back(pid);
  }
  // A /proc that cannot be listed (a refused getdents) tells nothing.
  if (ec) return std::nullopt;
  return pids;
}

// Kills and reaps a child of ours; false when it would not end within a few
// seconds (stuck in the kernel, say), in which case it stays unreaped.
bool end_child(pid_t pid) noexcept {
  // Refused (a seccomp filter): it will not end, however long one waits.
  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto pause = std::chrono::microseconds(50);; pause = std::min(pause * 2, std::chrono::microseconds(20'000))) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
  }
}

// Whether this process has a child at all. Once a run's leader is reaped
// there is none, the common case, and then nothing came back: no need to
// read /proc.
bool has_children() noexcept {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

// Whether `pid` is a child of this process: waitid answers only for one.
bool is_child(pid_t pid) noexcept {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Ends, round by round, what came back since the batch began: each one
// ended hands its own children to this process.
std::vector<std::string> sweep_listed(std::vector<pid_t> now) {
  std::vector<std::string> stuck;
  std::vector<pid_t> given_up;
  for (int round = 0; round < 1000; ++round) {
    bool any = false;
    for (const pid_t pid : now) {
      if (std::find(given_up.begin(), given_up.end(), pid) != given_up.end()) continue;
      const auto s = read_stat(pid);
      if (!s || s->start < batch_start) continue;
      any = true;
      if (!end_child(pid)) {
        given_up.push_back(pid);
        stuck.push_back(process_text(pid));
      }
    }
    if (!any) break;
    now = children().value_or(std::vector<pid_t>());
  }
  return stuck;
}

// The highest process id the system can hand out (PID_MAX_LIMIT): without
// /proc, the limit set (kernel.pid_max) cannot be read.
constexpr pid_t kMaxPid = sizeof(long) > 4 ? 4 * 1024 * 1024 : 32768;

// Without /proc, and with no child older than the batch: every child is
// what came back, found by asking about each id in turn, from the batch's
// first child on and round again from 1, and ended as it is found, until
// none is left (or a whole round ends none, leaving those that would not
// end).
std::vector<std::string> sweep_unlisted() {
  std::vector<std::string> stuck;
  std::vector<pid_t> given_up;
  const pid_t self = ::getpid();
  const pid_t from = first_started > 0 && first_started <= kMaxPid ? first_started : 1;
  for (bool ended = true; ended;) {
    ended = false;
    for (pid_t k = 0; k < kMaxPid; ++k) {
      const pid_t pid = (from - 1 + k) % kMaxPid + 1;
      if (pid == self || !is_child(pid) || std::find(given_up.begin(), given_up.end(), pid) != given_up.end()) {
        continue;
      }
      if (end_child(pid)) {
        ended = true;
        if (given_up.empty() && !has_children()) return stuck;
      } else {
        given_up.push_back(pid);
        stuck.push_back(process_text(pid));
      }
    }
  }
  return stuck;
}
#endif

}  // namespace

void become_subreaper() noexcept {
  // A refusal (Linux before 3.4 and qemu-user: EINVAL; a seccomp filter:
  // EPERM or ENOSYS) leaves escaped processes out of reach, as on macOS.
#if !TROV_SUBREAPER
  reaper_answer = Answer::refused;
#elif defined(__linux__)
  reaper_answer = ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) == 0 ? Answer::granted : Answer::refused;
#elif defined(__FreeBSD__)
  // EBUSY: this process is a reaper already.
  reaper_answer = ::procctl(P_PID, ::getpid(), PROC_REAP_ACQUIRE, nullptr) == 0 || errno == EBUSY ? Answer::granted
                                                                                                   : Answer::refused;
#else
  reaper_answer = Answer::refused;
#endif
}

bool reaps_escaped() noexcept {
#if !TROV_SUBREAPER
  return false;
#else
  // Once granted, what escapes comes back here whatever the system then
  // answers when asked (a filter may refuse PR_GET_CHILD_SUBREAPER alone):
  // it must be ended, not left to run as this process's child.
  if (const Answer answer = reaper_answer.load(); answer != Answer::unasked) return answer == Answer::granted;
  // Never asked here: a program that made itself a reaper its own way.
#ifdef __linux__
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0UL, 0UL, 0UL) == 0 && on != 0;
#elif defined(__FreeBSD__)
  procctl_reaper_status status{};
  return ::procctl(P_PID, ::getpid(), PROC_REAP_STATUS, &status) == 0 && (status.rs_flags & REAPER_STATUS_OWNED) != 0;
#else
  return false;
#endif
#endif
}

std::string reaper_path() {
#if !TROV_SUBREAPER
  return "none (TROV_SUBREAPER=OFF)";
#elif defined(__linux__)
  return "PR_SET_CHILD_SUBREAPER";
#elif defined(__FreeBSD__)
  return "PROC_REAP_ACQUIRE";
#else
  return "none";
#endif
}

std::string process_text(pid_t pid) {
  std::string text = "process " + std::to_string(pid);
#ifdef __linux__
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  if (std::string name; std::getline(comm, name) && !name.empty()) text += " (" + name + ")";
#endif
  return text;
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

std::vector<pid_t> pipe_holders([[maybe_unused]] const std::vector<std::pair<dev_t, ino_t>>& pipes) {
  std::vector<pid_t> holders;
#ifdef __linux__
  std::vector<std::string> links;
  links.reserve(pipes.size());
  for (const auto& p : pipes) links.push_back("pipe:[" + std::to_string(p.second) + "]");
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (!link_ec && std::find(links.begin(), links.end(), target) != links.end()) {
        holders.push_back(pid);
        break;
      }
    }
  }
  std::sort(holders.begin(), holders.end());
#endif
  return holders;
}

RunInFlight::RunInFlight(std::string program, std::vector<std::string> marks)
    : program_(std::move(program)), marks_(std::move(marks)) {
  const std::lock_guard lock(batch_mutex);
#ifdef __linux__
  // /proc's start times are this count of the same clock, rounded down
  // alike: what the run starts is never in an earlier tick, and a child
  // started in an earlier tick is not the run's.
  start_ = boot_ticks();
  if (in_flight == 0) {
    batch_start = start_;
    older_children = has_children();
    first_started = 0;
  }
#endif
  ++in_flight;
}

RunInFlight::~RunInFlight() {
  if (!swept_) note_left_running(program_, sweep().stuck);
}

void RunInFlight::started([[maybe_unused]] pid_t pid) noexcept {
#ifdef __linux__
  const std::lock_guard lock(batch_mutex);
  if (first_started == 0) first_started = pid;
#endif
}

Swept RunInFlight::sweep() noexcept {
  if (swept_) return {};
  swept_ = true;
  const std::lock_guard lock(batch_mutex);
  --in_flight;
  if (in_flight != 0) return {};
  if (!reaps_escaped()) return end_escaped();
  try {
#ifdef __linux__
    if (!has_children()) return {};
    if (std::optional<std::vector<pid_t>> found = children()) return {sweep_listed(std::move(*found)), false};
    if (!older_children) return {sweep_unlisted(), false};
    untold_note =
        "warning: without /proc, what a tool left running outside its process group cannot be told from the "
        "processes this one started before, so it was not ended";
    return {{}, true};
#elif defined(__FreeBSD__)
    // Every descendant is escaped once no run is in flight.
    procctl_reaper_kill kill{};
    kill.rk_sig = SIGKILL;
    static_cast<void>(::procctl(P_PID, ::getpid(), PROC_REAP_KILL, &kill));
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
#endif
  } catch (...) {
    // Out of memory reading /proc: nothing more can be done here.
  }
  return {};
}

void note_left_running(const std::string& program, const std::vector<std::string>& stuck) noexcept {
  try {
    const std::lock_guard lock(batch_mutex);
    std::vector<std::string> fresh;
    for (const std::string& s : stuck) {
      if (std::find(said_left_running.begin(), said_left_running.end(), s) != said_left_running.end()) continue;
      said_left_running.push_back(s);
      fresh.push_back(s);
    }
    if (fresh.empty()) return;
    left_running_notes.push_back("warning: " + listed(fresh) + ", which " + program + " started, would not end and " +
                                 (fresh.size() == 1 ? "is" : "are") + " left running");
  } catch (...) {
    // Out of memory for the line: nothing more can be said.
  }
}

std::vector<std::string> take_left_running_notes() {
  const std::lock_guard lock(batch_mutex);
  return std::exchange(left_running_notes, {});
}

Swept RunInFlight::end_escaped() noexcept {
  Swept swept;
#ifdef __linux__
  // Never asked (a program of the library's, not the runner's): nothing of
  // the system's answer to go by.
  if (reaper_answer.load() != Answer::refused || marks_.empty()) return swept;
  const std::vector<std::string>& marks = marks_;
  try {
    const pid_t self = ::getpid();
    // Whether `pid` started since the run began with every mark in its
    // environment.
    const auto escaped = [&](pid_t pid) {
      const auto s = read_stat(pid);
      if (!s || s->start < start_) return false;
      std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
      std::vector<std::string> entries;
      for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(std::move(entry));
      return std::all_of(marks.begin(), marks.end(), [&](const std::string& mark) {
        return std::find(entries.begin(), entries.end(), mark) != entries.end();
      });
    };
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::stol(name));
      if (pid == self || !escaped(pid)) continue;
      // Not a child of ours: it is gone once /proc no longer shows it
      // running (its parent, or init, reaps it).
      ::kill(pid, SIGKILL);
      bool gone = false;
      for (int i = 0; i < 200 && !gone; ++i) {
        const std::optional<ProcStat> s = read_stat(pid);
        gone = !s || s->state == 'Z' || s->start < start_;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!gone) swept.stuck.push_back(process_text(pid));
    }
    // A /proc that is there but cannot be listed (a refused getdents)
    // hides what escaped; one that is not there at all is macOS's case,
    // where nothing could be found either, and goes unsaid.
    std::error_code there;
    if (ec && std::filesystem::exists("/proc/self/stat", there)) {
      untold_note =
          "warning: this system refuses the suite both the reaper of orphans and a listing of /proc, so what a tool "
          "left running outside its process group cannot be found, and was not ended";
      swept.untold = true;
    }
  } catch (...) {
    // Out of memory reading /proc: what is left is not said.
  }
#endif
  return swept;
}

std::optional<std::string> take_untold_note() {
#ifdef __linux__
  const std::lock_guard lock(batch_mutex);
  return std::exchange(untold_note, std::nullopt);
#else
  return std::nullopt;
#endif
}

}  // namespace trov::platform
