// What a tool leaves behind the usual way a background helper is started:
// fork, setsid, fork again, so that the helper leaves the tool's process
// group. It still ends with its run, however the run ends, and a run that
// takes long says who holds the tool's output open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_io.hpp"
#include "joined_thread.hpp"
#include "processes.hpp"
#include "sanitizers.hpp"
#include "suite_runs.hpp"
#include "system.hpp"
#include "trov/file.hpp"
#include "trov/process.hpp"
#include "trov/runner.hpp"
#include "trov/temp_dir.hpp"

namespace escape_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The helpers' ids ("daemon-TOOL" files) and the suites' ("suite-TOOL").
std::vector<selftest::Pid> recorded(const fs::path& dir, const std::string& kind) {
  std::vector<selftest::Pid> pids;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kind + "-") && !name.ends_with(".partial")) {
      for (const selftest::Pid pid : selftest::read_pids(e.path())) pids.push_back(pid);
    }
  }
  return pids;
}

// Waits for the first helper to be recorded.
bool wait_for(const fs::path& dir, const std::string& kind) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (recorded(dir, kind).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Kills what a failing test left, so that one failure does not leave
// helpers running for the rest of the test run.
struct KillLeftovers {
  fs::path dir;
  ~KillLeftovers() {
    for (const selftest::Pid pid : recorded(dir, "daemon")) ::kill(pid, SIGKILL);
  }
};

// Where the suite runs: as usual, or with no /proc to list what came back
// to it (a chroot, a minimal sandbox), through the probe's launcher.
struct Setting {
  const char* name;
  bool without_proc;
};

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

struct Scene {
  trov::TempDir tmp = trov::TempDir::create();
  trov::TempDir pids = trov::TempDir::create();
  KillLeftovers leftovers{pids.path()};

  [[nodiscard]] selftest::SuiteRun suite(const char* daemon, const Setting& setting) const {
    selftest::SuiteRun how;
    how.set("FAKE_QUORL_MODE", "daemon")
        .set("FAKE_QUORL_DAEMON", daemon)
        .set("FAKE_QUORL_PIDDIR", pids.path().string())
        .set("TMPDIR", tmp.path().string());
    if (setting.without_proc) how.launcher = selftest::probe_exec({"--no-proc"});
    return how;
  }

  void expect_no_helper_left() const {
    const std::vector<selftest::Pid> helpers = recorded(pids.path(), "daemon");
    EXPECT_FALSE(helpers.empty()) << "no helper was started";
    for (const selftest::Pid pid : helpers) EXPECT_TRUE(selftest::ends_soon(pid)) << "helper " << pid << " still runs";
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "a temporary home was left behind";
  }
};

// The failure of the suite's first test alone, cut short at --timeout 1.
std::string failure_at_the_time_limit(selftest::SuiteRun how) {
  how.args = {"--exact", "emits_auto_pick_on_clean_startup", "--timeout", "1"};
  const selftest::SuiteReport report = selftest::run_suite(how);
  EXPECT_EQ(report.status, trov::ExitStatus::exited(101)) << report.stderr_text;
  const auto failure = report.outcome.find("emits_auto_pick_on_clean_startup");
  if (failure == report.outcome.end() || !failure->second) {
    ADD_FAILURE() << "the test did not fail: " << report.stderr_text;
    return {};
  }
  return *failure->second;
}

// A tool that leaves a helper with closed streams and then hangs, cut short
// at the time limit: the message claims the helper ended with the tool only
// where it came back to be ended (`reaped`), and then it is gone.
void expect_time_limit_claims(const Scene& scene, const selftest::SuiteRun& how, bool reaped) {
  EXPECT_THAT(failure_at_the_time_limit(how),
              HasSubstr(std::string("so it was ended ") +
                        (reaped ? "with everything it started" : "with its process group") + "; got stdout:\n"));
  EXPECT_EQ(recorded(scene.pids.path(), "daemon").size(), 1U);
  if (reaped) scene.expect_no_helper_left();
}

// Why the suite cannot be run in `setting` here, or empty.
std::string unavailable(const Setting& setting) {
  if (std::string why = selftest::no_reaper(); !why.empty()) return why;
  if (!setting.without_proc) return {};
  if (selftest::kSanitized && !selftest::kThreadSanitized) {
    return "LeakSanitizer fails a multi-threaded program's exit without /proc, and reads the options that would "
           "turn it off from /proc";
  }
  if (::geteuid() != 0) return "needs root, to hide /proc in a mount namespace";
  return selftest::launcher_refused({"--no-proc"});
}

class Escape : public ::testing::TestWithParam<Setting> {};

// The four tests pass, each tool leaves a helper that closed its streams:
// none of the four outlives the suite.
TEST_P(Escape, AHelperThatClosedItsStreamsEndsWithItsRun) {
  if (const std::string why = unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  const Scene scene;
  const selftest::SuiteReport report = selftest::run_suite(scene.suite("closed", GetParam()));
  EXPECT_EQ(report.status, trov::ExitStatus::exited(0)) << report.stderr_text;
  EXPECT_EQ(selftest::without_runtime_lines(report.stderr_text), "");
  EXPECT_EQ(recorded(scene.pids.path(), "daemon").size(), 4U);
  scene.expect_no_helper_left();
}

// A helper that holds the output keeps the run going until --timeout ends
// it; the message says what was ended, and it is true.
TEST_P(Escape, AHelperHoldingTheOutputEndsAtTheTimeLimit) {
  if (const std::string why = unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  const Scene scene;
  EXPECT_THAT(failure_at_the_time_limit(scene.suite("held", GetParam())),
              HasSubstr("still running after the --timeout limit of 1 s, so it was ended with everything it started; "
                        "got stdout:\n"));
  scene.expect_no_helper_left();
}

// Held output and no limit: the run waits, as it must, until Ctrl-C.
TEST_P(Escape, AHelperHoldingTheOutputEndsWhenTheRunIsInterrupted) {
  if (const std::string why = unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  const Scene scene;
  selftest::SuiteRun how = scene.suite("held", GetParam());
  how.args = {"--exact", "emits_auto_pick_on_clean_startup"};
  selftest::SuiteReport report;
  {
    const selftest::JoinedThread run([&] { report = selftest::run_suite(how); });
    ASSERT_TRUE(wait_for(scene.pids.path(), "suite")) << "the tool never started";
    const std::vector<selftest::Pid> suites = recorded(scene.pids.path(), "suite");
    ASSERT_EQ(suites.size(), 1U);
    ASSERT_EQ(::kill(suites[0], SIGINT), 0);
  }
  EXPECT_EQ(report.status, trov::ExitStatus::signaled(SIGINT, false)) << report.stderr_text;
  scene.expect_no_helper_left();
}

// As the build and the system leave the suite: a subreaper (Linux), or
// none (macOS, TROV_SUBREAPER=OFF, qemu-user).
TEST(Escape, AtTheTimeLimitTheMessageClaimsOnlyWhatWasEnded) {
  const Scene scene;
  expect_time_limit_claims(scene, scene.suite("hang", Setting{"as_it_is", false}), selftest::no_reaper().empty());
}

// As usual, and as a hostile start: without /proc what came back is found
// by asking the system about each process id.
INSTANTIATE_TEST_SUITE_P(Suite, Escape, ::testing::Values(Setting{"with_proc", false}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(HostileStart, Escape, ::testing::Values(Setting{"without_proc", true}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef __linux__
// Clock ticks since boot, the unit of a start time in /proc.
std::uint64_t boot_ticks() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1'000'000'000U;
}

// A helper that leaves the tool's group in the very tick the run began is
// the run's: its start time, rounded down to a tick, is no earlier than the
// run's own. Here the library itself runs the probe as a subreaper would,
// round after round; a round whose helper started in the tick the round
// began in is the one where a boundary set late would spare the helper.
TEST(Escape, AHelperStartedInTheRunsFirstTickEndsWithItsRun) {
  if (const std::string why = selftest::no_reaper(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = selftest::no_proc(); !why.empty()) GTEST_SKIP() << why << ", for start times";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL), 0);
  // Not a reaper for the cases that run after it in this process.
  struct Reset {
    ~Reset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL); }
  } const reset;
  const trov::TempDir dir = trov::TempDir::create();
  const KillLeftovers leftovers{dir.path()};
  int first_tick = 0;
  for (int round = 0; round < 50 && first_tick < 5; ++round) {
    const std::string pid_file = (dir.path() / ("daemon-" + std::to_string(round))).string();
    const std::string start_file = (dir.path() / ("start-" + std::to_string(round))).string();
    const std::uint64_t began = boot_ticks();
    const trov::Output output =
        trov::run(trov::Command(TROV_PROBE).arg("daemon").arg("closed").arg(pid_file).arg(start_file));
    ASSERT_EQ(output.status, trov::ExitStatus::exited(0)) << output.err.view();
    const std::vector<selftest::Pid> helper = selftest::read_pids(pid_file);
    ASSERT_EQ(helper.size(), 1U);
    ASSERT_TRUE(selftest::ends_soon(helper[0])) << "round " << round << ": the helper outlived its run";
    const std::vector<selftest::Pid> started = selftest::read_pids(start_file);
    ASSERT_EQ(started.size(), 1U);
    if (static_cast<std::uint64_t>(started[0]) == began) ++first_tick;
  }
  if (first_tick == 0) GTEST_SKIP() << "no helper started in its run's first tick (a busy machine): the boundary went untried";
}

// The system may refuse the suite the subreaper (EINVAL before Linux 3.4,
// EPERM or ENOSYS under a container's seccomp profile), or refuse only the
// question whether it is one. The answer to the request counts: granted,
// what comes back is ended whatever the question gets; refused, nothing
// comes back, and the run claims no more than the tool's group.
struct Refusal {
  const char* name;
  unsigned option;
  int error;
  bool granted;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RefusedReaper : public ::testing::TestWithParam<Refusal> {};

// The suite's launcher that refuses `r`, or the reason it cannot here.
std::string refusing(const Refusal& r, selftest::SuiteRun& how) {
  if (std::string why = selftest::no_reaper(); !why.empty()) return why;
  const std::vector<std::string> setup = {"--refuse-prctl", std::to_string(r.option), std::to_string(r.error)};
  if (std::string why = selftest::launcher_refused(setup); !why.empty()) return "needs a seccomp filter: " + why;
  how.launcher = selftest::probe_exec(setup);
  return {};
}

TEST_P(RefusedReaper, TheTimeLimitMessageSaysOnlyWhatWasEnded) {
  const Refusal& r = GetParam();
  const Scene scene;
  selftest::SuiteRun how = scene.suite("hang", Setting{"refused", false});
  if (const std::string why = refusing(r, how); !why.empty()) GTEST_SKIP() << why;
  expect_time_limit_claims(scene, how, r.granted);
}

// Only the question refused: the request was granted.
class RefusedQuestion : public RefusedReaper {};

// A helper that closed its streams, which a refused question left running
// as the suite's unreaped child: the four tests pass and no helper
// outlives the suite.
TEST_P(RefusedQuestion, AHelperThatClosedItsStreamsEndsWithItsRun) {
  const Scene scene;
  selftest::SuiteRun how = scene.suite("closed", Setting{"refused", false});
  if (const std::string why = refusing(GetParam(), how); !why.empty()) GTEST_SKIP() << why;
  const selftest::SuiteReport report = selftest::run_suite(how);
  EXPECT_EQ(report.status, trov::ExitStatus::exited(0)) << report.stderr_text;
  EXPECT_EQ(recorded(scene.pids.path(), "daemon").size(), 4U);
  scene.expect_no_helper_left();
}

const Refusal kRefusedQuestions[] = {{"get_eperm", PR_GET_CHILD_SUBREAPER, EPERM, true},
                                     {"get_enosys", PR_GET_CHILD_SUBREAPER, ENOSYS, true}};
const auto refusal_name = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(HostileStart, RefusedReaper,
                         ::testing::Values(Refusal{"set_einval", PR_SET_CHILD_SUBREAPER, EINVAL, false},
                                           Refusal{"set_eperm", PR_SET_CHILD_SUBREAPER, EPERM, false},
                                           Refusal{"set_enosys", PR_SET_CHILD_SUBREAPER, ENOSYS, false},
                                           kRefusedQuestions[0], kRefusedQuestions[1]),
                         refusal_name);
INSTANTIATE_TEST_SUITE_P(HostileStart, RefusedQuestion, ::testing::ValuesIn(kRefusedQuestions), refusal_name);

// Where a run's sweep looks for what came back: /proc's lists of each
// thread's children, /proc alone (a kernel built without those lists), or
// nothing (no /proc: each process id is asked about), that also where the
// helpers have the highest ids a system hands out (PID_MAX_LIMIT on 64
// bits), in a PID namespace of the run's own.
enum class View { lists, no_lists, no_proc, no_proc_high_ids };

constexpr pid_t kPidMaxLimit = 4 * 1024 * 1024;

// The ids' limit of this PID namespace (kernel.pid_max).
long pid_max() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long max = 0;
  in >> max;
  return max;
}

// Whether this kernel keeps pid_max for each PID namespace (Linux 6.14 on),
// so that raising it in one leaves the machine's as it is.
bool pid_max_per_namespace() {
  utsname system{};
  if (::uname(&system) != 0) return false;
  int major = 0;
  int minor = 0;
  if (std::sscanf(system.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 14);
}

bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// A run whose tool leaves `count` helpers out of its group, `layout` "side"
// (each a child of the run's process once its starter exits) or "nested"
// (each but the first the child of the one before, which comes back only
// once that one is ended), while the process running it may have a child
// older than the run, which is never the run's to end; nor is a bystander,
// another's child started while the tool runs.
struct Leftover {
  const char* name;
  View view;
  int count;
  const char* layout;
  bool older_child;
  bool bystander;
  // Whether the helpers are ended: without /proc an older child makes what
  // came back impossible to tell from it, so all is left running.
  bool ended;
};

void PrintTo(const Leftover& c, std::ostream* os) { *os << c.name; }

// Why `view` cannot be made here, or nothing.
std::string unavailable(View view) {
  if (std::string why = selftest::no_reaper(); !why.empty()) return why;
  if (std::string why = selftest::no_proc(); !why.empty()) return why;
  if (view == View::lists && !std::filesystem::exists("/proc/self/task/" + std::to_string(::getpid()) + "/children")) {
    return "needs /proc/PID/task/TID/children, which this kernel does not list";
  }
  if (view == View::lists) return {};
  if (::geteuid() != 0) return "needs root, to hide part of /proc in a mount namespace";
  if (view != View::no_lists && selftest::kSanitized && !selftest::kThreadSanitized) {
    return "LeakSanitizer fails a multi-threaded program's exit without /proc";
  }
  if (view == View::no_proc_high_ids && pid_max() < kPidMaxLimit && !pid_max_per_namespace()) {
    return "needs kernel.pid_max of " + std::to_string(kPidMaxLimit) +
           ", or Linux 6.14, where a PID namespace has one of its own (raising it here would raise the machine's)";
  }
  return {};
}

// Hides what `view` leaves out, in a mount namespace of this process's own.
bool hide(View view) {
  if (view == View::lists) return true;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (view == View::no_proc) return ::mount("none", "/proc", "tmpfs", 0, "size=16k") == 0;
  if (view == View::no_proc_high_ids) {
    // This process waits while its child, the first of the namespace,
    // plays on, given the last few ids below the limit next.
    if (::unshare(CLONE_NEWPID) != 0) return false;
    const pid_t first = ::fork();
    if (first < 0) return false;
    if (first > 0) {
      while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    return ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 &&
           (pid_max() >= kPidMaxLimit || write_text("/proc/sys/kernel/pid_max", std::to_string(kPidMaxLimit))) &&
           write_text("/proc/sys/kernel/ns_last_pid", std::to_string(kPidMaxLimit - 4)) &&
           ::mount("none", "/proc", "tmpfs", 0, "size=16k") == 0;
  }
  // A thread whose directory holds no list, as such a kernel shows it.
  const std::string task = "/proc/" + std::to_string(::getpid()) + "/task";
  return ::mount("none", task.c_str(), "tmpfs", 0, "size=16k") == 0 &&
         ::mkdir((task + "/" + std::to_string(::getpid())).c_str(), 0755) == 0;
}

// Whether `pid` is still a process at all: one ended but not reaped (a
// zombie) still is.
bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Plays `c` here, in the scene set up, and returns what it found: "ended:
// N of M", then as the case asks whether a helper had one of the highest
// ids and whether the older child runs.
std::string play_here(const Leftover& c, const fs::path& dir) {
  pid_t older = 0;
  if (c.older_child) {
    older = ::fork();
    if (older == 0) {
      for (;;) ::pause();
    }
    // The run begins a tick after the older child's start at least.
    const std::uint64_t started = boot_ticks();
    while (boot_ticks() == started) ::usleep(200);
  }
  // Not ids of the test's namespace: not for KillLeftovers.
  const std::string file = (dir / (c.view == View::no_proc_high_ids ? "ns-helpers" : "daemon-helpers")).string();
  trov::Command tool(TROV_PROBE);
  if (c.bystander) {
    // The tool waits for the bystander, so that its id lies between the
    // tool's and the helpers'.
    tool = trov::Command("/bin/sh");
    tool.arg("-c")
        .arg(": >\"$1\"; while [ ! -e \"$2\" ]; do sleep 0.01; done; exec \"$0\" helpers \"$3\" \"$4\" \"$5\"")
        .arg(TROV_PROBE)
        .arg((dir / "tool-runs").string())
        .arg((dir / "bystander").string());
  } else {
    tool.arg("helpers");
  }
  const trov::Output output = trov::run(tool.arg(std::to_string(c.count)).arg(c.layout).arg(file));
  const std::vector<selftest::Pid> helpers = selftest::read_pids(file);
  int ended = 0;
  for (const selftest::Pid pid : helpers) ended += exists(pid) ? 0 : 1;
  std::string found = output.status.success()
                          ? "ended: " + std::to_string(ended) + " of " + std::to_string(helpers.size())
                          : "the tool failed: " + std::string(output.err.view());
  if (c.view == View::no_proc_high_ids) {
    const bool high = std::any_of(helpers.begin(), helpers.end(), [](pid_t pid) { return pid > kPidMaxLimit - 16; });
    found += std::string("; a helper among the highest ids: ") + (high ? "yes" : "no");
  }
  if (older > 0) {
    siginfo_t info{};
    const bool runs =
        ::waitid(P_PID, static_cast<id_t>(older), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    found += std::string("; older child: ") + (runs ? "runs" : "gone");
    ::kill(older, SIGKILL);
  }
  for (const selftest::Pid pid : helpers) ::kill(pid, SIGKILL);
  return found;
}

// Plays `c` in a child of this process, a subreaper of its own, and
// returns what it found, and whether the bystander still runs.
std::string play(const Leftover& c, const fs::path& dir) {
  int report[2];
  if (::pipe(report) != 0) return "cannot make a pipe";
  const pid_t player = ::fork();
  if (player < 0) return "cannot fork";
  if (player == 0) {
    ::close(report[0]);
    std::string found = "cannot set the scene up";
    try {
      if (hide(c.view) && ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) == 0) found = play_here(c, dir);
    } catch (const std::exception& e) {
      found = std::string("the run failed: ") + e.what();
    }
    child_io::write_all(report[1], found);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t bystander = 0;
  if (c.bystander && selftest::wait_for_file(dir / "tool-runs")) {
    bystander = ::fork();
    if (bystander == 0) {
      for (;;) ::pause();
    }
    trov::write_file(dir / "bystander.partial", std::to_string(bystander));
    fs::rename(dir / "bystander.partial", dir / "bystander");
  }
  std::string found = child_io::read_all(report[0]);
  ::close(report[0]);
  int status = 0;
  while (::waitpid(player, &status, 0) < 0 && errno == EINTR) {
  }
  if (bystander > 0) {
    found += std::string("; bystander: ") + (::waitpid(bystander, nullptr, WNOHANG) == 0 ? "runs" : "gone");
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
  }
  return found;
}

class CameBack : public ::testing::TestWithParam<Leftover> {};

// Each helper that came back is ended with the run, round after round as
// each one ended hands its own children back, and no process older than
// the run is touched.
TEST_P(CameBack, IsEndedAndNothingElse) {
  const Leftover& c = GetParam();
  if (const std::string why = unavailable(c.view); !why.empty()) GTEST_SKIP() << why;
  const trov::TempDir dir = trov::TempDir::create();
  const KillLeftovers leftovers{dir.path()};
  const std::string ended = std::to_string(c.ended ? c.count : 0);
  EXPECT_EQ(play(c, dir.path()), "ended: " + ended + " of " + std::to_string(c.count) +
                                     (c.view == View::no_proc_high_ids ? "; a helper among the highest ids: yes" : "") +
                                     (c.older_child ? "; older child: runs" : "") +
                                     (c.bystander ? "; bystander: runs" : ""));
}

INSTANTIATE_TEST_SUITE_P(
    Subreaper, CameBack,
    ::testing::Values(Leftover{"side_by_side", View::lists, 2, "side", false, false, true},
                      Leftover{"nested", View::lists, 3, "nested", false, false, true},
                      Leftover{"beside_an_older_child", View::lists, 2, "side", true, false, true},
                      Leftover{"side_by_side_without_lists", View::no_lists, 2, "side", false, false, true},
                      Leftover{"nested_beside_an_older_child_without_lists", View::no_lists, 2, "nested", true, false,
                               true},
                      Leftover{"beside_a_bystander_without_lists", View::no_lists, 1, "side", false, true, true},
                      Leftover{"side_by_side_without_proc", View::no_proc, 3, "side", false, false, true},
                      Leftover{"nested_without_proc", View::no_proc, 3, "nested", false, false, true},
                      Leftover{"beside_a_bystander_without_proc", View::no_proc, 1, "side", false, true, true},
                      Leftover{"with_the_highest_ids_without_proc", View::no_proc_high_ids, 2, "side", false, false,
                               true},
                      Leftover{"beside_an_older_child_without_proc", View::no_proc, 2, "side", true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// The notice of a test that takes long says that the tool has exited and
// which process holds its output. Run here through the runner itself, with
// a short period and a limit that then ends the run.
const char* daemon_file = nullptr;
void holds_output() {
  static_cast<void>(trov::run(trov::Command(TROV_PROBE).arg("daemon").arg("held").arg(daemon_file)));
}

TEST(Escape, TheSlowTestNoticeNamesTheProcessThatHoldsTheOutput) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux can tell which process holds a pipe";
#endif
  if (const std::string why = selftest::no_proc(); !why.empty()) GTEST_SKIP() << why << ", to tell who holds a pipe";
  const trov::TempDir dir = trov::TempDir::create();
  const std::string file = (dir.path() / "daemon-probe").string();
  daemon_file = file.c_str();
  const KillLeftovers leftovers{dir.path()};
  const trov::test::Entry table[] = {{"holds_output", false, {}, false, trov::test::Kind::integration,
                                      trov::test::position_of("t.cpp", 1, 1, "holds_output"), &holds_output}};
  trov::test::StringSink out;
  trov::test::StringSink err;
  trov::test::RunControl control;
  control.slow_notice = std::chrono::milliseconds(300);
  const int status = trov::test::run(table, {"--timeout", "1.5"}, {out, err, false}, "suite", control);
  EXPECT_EQ(status, 101);
  const std::vector<selftest::Pid> helper = selftest::read_pids(file);
  ASSERT_EQ(helper.size(), 1U);
  const std::string first = err.text().substr(0, err.text().find('\n'));
  EXPECT_THAT(first, MatchesRegex("test holds_output has been running for over 0\\.3 seconds: probe exited \\(exit "
                                  "status: 0\\), but process " + std::to_string(helper[0]) + " \\(probe\\) still "
                                  "holds its output open"));
}

}  // namespace
}  // namespace escape_test
