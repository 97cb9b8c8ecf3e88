// The signals of the runner's own process: each interrupting signal reaches
// the watch's callback once, a report pipe that loses its reader is one
// SIGPIPE and a terminal that hangs up is none, the signals are given back
// as the watch found them, an interrupted process ends by its own signal,
// and a child's exit can be collected however the process's starter left
// SIGCHLD.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform.hpp"
#include "refused_calls.hpp"
#include "system.hpp"
#include "trov/process.hpp"
#include "trov/temp_dir.hpp"

namespace signal_test {
namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The numbers the watch hands its callback, in order. It outlives the watch.
class Calls {
 public:
  std::function<void(int)> callback() {
    return [this](int number) {
      const std::lock_guard lock(mutex_);
      numbers_.push_back(number);
      changed_.notify_all();
    };
  }
  // Waits until `count` have come (10 s at most: one that never comes), and
  // tells all that came.
  std::vector<int> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return numbers_.size() >= count; });
    return numbers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> numbers_;
};

// Sets the watched signals to their default action, unblocked, as a
// terminal's foreground job finds them, whatever this test's own starter
// left (nohup ignores SIGHUP, a shell's background job SIGINT and
// SIGQUIT); gives back what it found when it goes.
class SignalsKept {
 public:
  SignalsKept() {
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask_);
    sigset_t watched;
    sigemptyset(&watched);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (std::size_t i = 0; i < std::size(kWatched); ++i) {
      ::sigaction(kWatched[i], &dfl, &old_[i]);
      sigaddset(&watched, kWatched[i]);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
  }
  SignalsKept(const SignalsKept&) = delete;
  SignalsKept& operator=(const SignalsKept&) = delete;
  ~SignalsKept() {
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    for (std::size_t i = 0; i < std::size(kWatched); ++i) ::sigaction(kWatched[i], &old_[i], nullptr);
  }

 private:
  struct sigaction old_[std::size(kWatched)] = {};
  sigset_t mask_{};
};

void set_disposition(int number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(number, &action, nullptr), 0);
}

void (*disposition(int number))(int) {
  struct sigaction action {};
  ::sigaction(number, nullptr, &action);
  return action.sa_handler;
}

void change_mask(int how, int number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  ASSERT_EQ(::pthread_sigmask(how, &set, nullptr), 0);
}

bool blocked_here(int number) {
  sigset_t set;
  sigemptyset(&set);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &set);
  return sigismember(&set, number) == 1;
}

std::string name(int number) { return trov::platform::signal_name(number); }

class EachSignal : public ::testing::TestWithParam<int> {};

// Two of the same signal are two calls, and nothing else is called.
TEST_P(EachSignal, ReachesTheCallbackOnceEachTime) {
  const int number = GetParam();
  const SignalsKept kept;
  Calls calls;
  {
    const trov::platform::SignalWatch watch(calls.callback(), -1);
    ASSERT_EQ(::kill(::getpid(), number), 0);
    ASSERT_EQ(calls.wait_for(1).size(), 1U) << "no call for " << name(number);
    ASSERT_EQ(::kill(::getpid(), number), 0);
    calls.wait_for(2);
  }
  // Gone, the watch makes no call more: these are all it made.
  EXPECT_EQ(calls.wait_for(0), (std::vector<int>{number, number}));
}

INSTANTIATE_TEST_SUITE_P(SignalWatch, EachSignal, ::testing::ValuesIn(kWatched),
                         [](const auto& info) { return name(info.param).substr(3); });

// How the process's starter left a watched signal.
struct Found {
  int signal;
  bool ignored;
  bool blocked;
};

void PrintTo(const Found& c, std::ostream* os) {
  *os << name(c.signal) << (c.ignored ? " ignored" : " default") << (c.blocked ? ", blocked" : "");
}

std::vector<Found> every_state() {
  std::vector<Found> cases;
  for (const int number : kWatched) {
    for (const bool ignored : {false, true}) {
      for (const bool blocked : {false, true}) cases.push_back({number, ignored, blocked});
    }
  }
  return cases;
}

class FoundSignal : public ::testing::TestWithParam<Found> {};

// While it watches, a signal is caught and unblocked unless it was ignored,
// and one sent while blocked is taken as the watch begins; once it ends, the
// signal is as it was found: its disposition and whether it is blocked.
TEST_P(FoundSignal, IsTakenUnlessIgnoredAndGivenBackAsFound) {
  const Found& c = GetParam();
  const SignalsKept kept;
  set_disposition(c.signal, c.ignored ? SIG_IGN : SIG_DFL);
  if (c.blocked) change_mask(SIG_BLOCK, c.signal);
  const bool pending = c.blocked && !c.ignored;
  if (pending) {
    ASSERT_EQ(::kill(::getpid(), c.signal), 0);
  }
  Calls calls;
  {
    const trov::platform::SignalWatch watch(calls.callback(), -1);
    if (c.ignored) {
      EXPECT_EQ(disposition(c.signal), SIG_IGN) << "ignored when found, it stays ignored";
    } else {
      EXPECT_NE(disposition(c.signal), SIG_DFL) << "not caught";
    }
    EXPECT_EQ(blocked_here(c.signal), c.ignored && c.blocked);
    for (const int other : kWatched) {
      if (other != c.signal) {
        EXPECT_NE(disposition(other), SIG_DFL) << name(other) << " is not caught";
      }
    }
    if (pending) {
      EXPECT_EQ(calls.wait_for(1), std::vector<int>{c.signal}) << "the pending one was not taken";
    }
  }
  EXPECT_EQ(disposition(c.signal), c.ignored ? SIG_IGN : SIG_DFL);
  EXPECT_EQ(blocked_here(c.signal), c.blocked);
  for (const int other : kWatched) {
    if (other != c.signal) {
      EXPECT_EQ(disposition(other), SIG_DFL) << name(other);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SignalWatch, FoundSignal, ::testing::ValuesIn(every_state()), [](const auto& info) {
  return name(info.param.signal).substr(3) + (info.param.ignored ? "_ignored" : "_default") +
         (info.param.blocked ? "_blocked" : "");
});

// The state letter of thread `task` of this process ('S' while it waits).
char state_of(const std::string& task) {
  std::ifstream in("/proc/self/task/" + task + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

std::vector<std::string> tasks() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    names.push_back(task.path().filename().string());
  }
  return names;
}

// A report output the watch may be given, of each kind, open while it lives.
enum class Report { none, pipe, fifo_read_too, terminal };

class ReportEnd {
 public:
  explicit ReportEnd(Report kind) {
    switch (kind) {
      case Report::none:
        break;
      case Report::pipe: {
        int ends[2];
        if (::pipe(ends) != 0) break;
        keep(ends[0]);
        fd_ = keep(ends[1]);
        break;
      }
      case Report::fifo_read_too: {
        // As `suite 1<>fifo` leaves it: a reader too, with bytes unread.
        const std::filesystem::path fifo = dir_.path() / "report";
        if (::mkfifo(fifo.c_str(), 0600) != 0) break;
        fd_ = keep(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
        if (fd_ >= 0 && ::write(fd_, "unread", 6) != 6) fd_ = -1;
        break;
      }
      case Report::terminal: {
        const int master = keep(::posix_openpt(O_RDWR | O_NOCTTY));
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) break;
        if (const char* path = ::ptsname(master); path != nullptr) {
          fd_ = keep(::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
        }
        break;
      }
    }
    made_ = kind == Report::none || fd_ >= 0;
  }
  ReportEnd(const ReportEnd&) = delete;
  ReportEnd& operator=(const ReportEnd&) = delete;
  ~ReportEnd() {
    for (const int fd : open_) ::close(fd);
  }
  [[nodiscard]] bool made() const { return made_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int keep(int fd) {
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  trov::TempDir dir_ = trov::TempDir::create();
  std::vector<int> open_;
  int fd_ = -1;
  bool made_ = false;
};

struct ReportCase {
  const char* name;
  Report kind;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class WhileItWaits : public ::testing::TestWithParam<ReportCase> {};

// Whatever its report output, the watch's thread waits (it does not spin),
// and a signal the system hands to that thread, which interrupts its wait,
// still arrives.
TEST_P(WhileItWaits, ASignalTakenOnItsOwnThreadStillArrives) {
  if (const std::string why = selftest::no_proc(); !why.empty()) GTEST_SKIP() << why << ", to see the watch waiting";
  if (GetParam().kind == Report::terminal) {
    if (const std::string why = selftest::no_terminal(); !why.empty()) GTEST_SKIP() << why;
  }
  const ReportEnd report(GetParam().kind);
  ASSERT_TRUE(report.made()) << "cannot make the report output";
  const SignalsKept kept;
  const std::vector<std::string> before = tasks();
  Calls calls;
  {
    const trov::platform::SignalWatch watch(calls.callback(), report.fd());
    // Its thread is among those made since (a sanitizer's runtime may
    // start one of its own with the first). Once they all wait, every
    // thread but this one blocks SIGTERM, so that only the watch's can
    // take it.
    std::vector<std::string> made;
    for (const std::string& task : tasks()) {
      if (std::find(before.begin(), before.end(), task) == before.end()) made.push_back(task);
    }
    ASSERT_FALSE(made.empty());
    const auto all_wait = [&] {
      return std::all_of(made.begin(), made.end(), [](const std::string& task) { return state_of(task) == 'S'; });
    };
    for (int i = 0; i < 2000 && !all_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(all_wait()) << "the watch's thread never waited";
    change_mask(SIG_BLOCK, SIGTERM);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    calls.wait_for(1);
  }
  EXPECT_EQ(calls.wait_for(0), std::vector<int>{SIGTERM});
}

INSTANTIATE_TEST_SUITE_P(SignalWatch, WhileItWaits,
                         ::testing::Values(ReportCase{"no_report", Report::none}, ReportCase{"pipe", Report::pipe},
                                           ReportCase{"fifo_read_too", Report::fifo_read_too},
                                           ReportCase{"terminal", Report::terminal}),
                         [](const auto& info) { return std::string(info.param.name); });

// Descriptor `fd` replaced by `with` for a while.
class Replaced {
 public:
  Replaced(int fd, int with) : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) { ::dup2(with, fd); }
  Replaced(const Replaced&) = delete;
  Replaced& operator=(const Replaced&) = delete;
  ~Replaced() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
    } else {
      ::close(fd_);
    }
  }

 private:
  int fd_;
  int saved_;
};

// `true | suite | head -1`: the report pipe's reader goes, and the watch
// says so once, as SIGPIPE; then it watches the signals alone. Standard
// input is a pipe whose writer has gone too, which the watch must not take
// for the report.
TEST(SignalWatch, AReportPipeThatLosesItsReaderIsOneSigpipe) {
  const SignalsKept kept;
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ::close(input[1]);
  const Replaced stdin_gone(0, input[0]);
  ::close(input[0]);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  Calls calls;
  {
    const trov::platform::SignalWatch watch(calls.callback(), report[1]);
    ::close(report[0]);
    ASSERT_EQ(calls.wait_for(1).size(), 1U) << "the lost reader was not reported";
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    calls.wait_for(2);
  }
  ::close(report[1]);
  EXPECT_EQ(calls.wait_for(0), (std::vector<int>{SIGPIPE, SIGINT}));
}

// A terminal that hangs up is no closed pipe: its SIGHUP is the system's
// to send, and the watch reports no SIGPIPE for it.
TEST(SignalWatch, ATerminalThatHangsUpIsNoSigpipe) {
  if (const std::string why = selftest::no_terminal(); !why.empty()) GTEST_SKIP() << why;
  const SignalsKept kept;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const char* path = ::ptsname(master);
  ASSERT_NE(path, nullptr);
  const int terminal = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  Calls calls;
  {
    const trov::platform::SignalWatch watch(calls.callback(), terminal);
    ::close(master);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    calls.wait_for(1);
  }
  ::close(terminal);
  EXPECT_EQ(calls.wait_for(0), std::vector<int>{SIGINT});
}

#ifdef __linux__
// A watch that cannot start its thread (the system refuses one) throws,
// and gives the signals back as it found them: the runner goes on without
// one, and an interruption ends it the default way.
TEST(SignalWatch, OneThatCannotStartGivesTheSignalsBack) {
  constexpr int kNoFilter = 77;
  constexpr int kStarted = 78;
  const pid_t child = ::fork();
  if (child == 0) {
    const SignalsKept kept;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    // Every way a thread is made, refused as a container's profile may.
    if (!refused_calls::refuse_calls({
#ifdef SYS_clone3
            {SYS_clone3, EAGAIN},
#endif
            {SYS_clone, EAGAIN}})) {
      ::_exit(kNoFilter);
    }
    try {
      const trov::platform::SignalWatch watch([](int) {}, -1);
      ::_exit(kStarted);
    } catch (const std::system_error&) {
    }
    bool as_found = blocked_here(SIGTERM);
    for (const int number : kWatched) as_found = as_found && disposition(number) == SIG_DFL;
    ::_exit(as_found ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << trov::ExitStatus::signaled(WTERMSIG(status), false).to_string();
  if (WEXITSTATUS(status) == kNoFilter) {
    GTEST_SKIP() << "needs a seccomp filter to refuse a thread (Linux on x86_64 or aarch64; qemu-user takes none)";
  }
  ASSERT_NE(WEXITSTATUS(status), kStarted) << "the thread started under a filter that refuses clone";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the signals were not given back as found";
}
#endif

// How a process ends that was interrupted: by `signal`, which it took with
// a handler and may have blocked, while another stop came and waits,
// blocked, to be taken.
struct Ending {
  const char* name;
  int signal;
  bool blocked;
  int waiting;
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

void on_signal(int /*number*/) {}

// Leaves the stack below the caller all ones, so that a signal set built
// there without being emptied first would hold every signal.
[[gnu::noinline]] void fill_stack() {
  volatile unsigned char bytes[8192];
  for (auto& b : bytes) b = 0xFF;
}

class EndBySignal : public ::testing::TestWithParam<Ending> {};

// It ends by the signal it was interrupted by, as if it had never been
// caught, and not by the one still waiting.
TEST_P(EndBySignal, EndsTheProcessByThatSignalAlone) {
  const Ending& c = GetParam();
  const pid_t child = ::fork();
  if (child == 0) {
    const SignalsKept kept;
    set_disposition(c.signal, on_signal);
    if (c.blocked) change_mask(SIG_BLOCK, c.signal);
    change_mask(SIG_BLOCK, c.waiting);
    ::kill(::getpid(), c.waiting);
    fill_stack();
    trov::platform::end_by_signal(c.signal);
    ::_exit(3);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(trov::ExitStatus::signaled(WIFSIGNALED(status) ? WTERMSIG(status) : 0, false).to_string(),
            trov::ExitStatus::signaled(c.signal, false).to_string())
      << (WIFEXITED(status) ? "it exited with " + std::to_string(WEXITSTATUS(status)) : "");
}

INSTANTIATE_TEST_SUITE_P(Interrupted, EndBySignal,
                         ::testing::Values(Ending{"sigterm", SIGTERM, false, SIGINT},
                                           Ending{"sigint_blocked", SIGINT, true, SIGTERM},
                                           Ending{"sighup", SIGHUP, false, SIGINT},
                                           Ending{"sigpipe_blocked", SIGPIPE, true, SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// How the process's starter left SIGCHLD, each way that would let the
// system reap a child before its status is read.
struct Sigchld {
  const char* name;
  void (*handler)(int);
  int flags;
};

void PrintTo(const Sigchld& c, std::ostream* os) { *os << c.name; }

class StartedWith : public ::testing::TestWithParam<Sigchld> {};

TEST_P(StartedWith, SigchldAChildsExitIsStillCollected) {
  const Sigchld& c = GetParam();
  // In a child of its own, which keeps the dispositions to itself.
  EXPECT_TRUE(selftest::holds_in_a_child([&c] {
    struct sigaction action {};
    action.sa_handler = c.handler;
    action.sa_flags = c.flags;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGCHLD, &action, nullptr) != 0) return false;
    trov::platform::prepare_process();
    try {
      return trov::run(trov::Command(TROV_PROBE).arg("exit").arg("3")).status == trov::ExitStatus::exited(3);
    } catch (...) {
      return false;
    }
  })) << "the probe's exit status 3 was not collected";
}

INSTANTIATE_TEST_SUITE_P(Process, StartedWith,
                         ::testing::Values(Sigchld{"ignored", SIG_IGN, 0},
                                           Sigchld{"without_zombies", SIG_DFL, SA_NOCLDWAIT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace signal_test
