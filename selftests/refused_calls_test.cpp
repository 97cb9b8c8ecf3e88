// The suite under a seccomp filter that refuses one system call, as a
// container runtime's profile or an old kernel does: with EPERM, or ENOSYS
// as for a call the kernel lacks. Whatever is refused, the run ends, with a
// fallback that keeps it passing or with an error that names what failed;
// whatever it leaves in $TMPDIR, and whatever of the tool's still runs, it
// names on standard error; and it says nothing untrue.
//
// Left out, as nothing can work without them: the loader's arch_prctl and
// mprotect, memory (mmap, munmap, brk's fallback is mmap), futex (every
// lock), read and write (every stream), execve (the launcher starts the
// suite with it) and exit_group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "os_text.hpp"
#include "processes.hpp"
#include "sanitizers.hpp"
#include "suite_scene.hpp"
#include "system.hpp"
#include "trov/process.hpp"

namespace refused_calls_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// What a run with the call refused must show.
enum class Ends {
  passing,        // every test passes, by a fallback or because the call is not needed
  failing,        // every test that needs the call fails, saying `says`
  passing_left,   // passes, but a home or the run's mark stays, named on stderr
  failing_left,   // fails saying `says`, and what stays is named on stderr
};

// `says`: texts the report or standard error holds, "{error}" standing for
// the library's words for the refused call's errno and "{reason}" for the
// system's alone (as the C++ library's filesystem errors give it).
struct Refusal {
  const char* call;
  Ends ends;
  std::vector<std::string> says = {};
};

// Which tool the suite runs: the reference one, or the fake one that
// leaves a helper in a session of its own (fork, setsid, fork), which the
// run must end or name.
enum class Tool { reference, daemon };

struct Case {
  Refusal refusal;
  int error;
  Tool tool;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.refusal.call << " " << (c.error == EPERM ? "EPERM" : "ENOSYS")
      << (c.tool == Tool::daemon ? " daemon" : " reference");
}

std::string expand(std::string text, int error) {
  for (const auto& [key, words] : {std::pair<std::string, std::string>{"{error}", selftest::os_text(error)},
                                   std::pair<std::string, std::string>{"{reason}", std::strerror(error)}}) {
    if (const std::size_t at = text.find(key); at != std::string::npos) text.replace(at, key.size(), words);
  }
  return text;
}

// The helpers the fake tool recorded: "daemon-TOOL" files of one id each.
// An id that is not a process's (a refused getpid gives -1) is not one.
std::vector<selftest::Pid> helpers(const fs::path& dir) {
  std::vector<selftest::Pid> pids;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("daemon-") || name.ends_with(".partial")) continue;
    for (const selftest::Pid pid : selftest::read_pids(e.path())) {
      if (pid > 1) pids.push_back(pid);
    }
  }
  return pids;
}

class RefusedCall : public ::testing::TestWithParam<Case> {};

TEST_P(RefusedCall, EndsTrueToWhatItDidAndNamesWhatItLeaves) {
  if (selftest::kSanitized) {
    GTEST_SKIP() << "a sanitizer's runtime makes calls of its own (getpid, sched_getaffinity, prlimit64, ...) that a "
                    "refusal breaks, which says nothing of the suite";
  }
  const Case& c = GetParam();
  if (c.tool == Tool::daemon) {
    const std::string no_reaper = selftest::no_reaper();
    const std::string no_proc = selftest::no_proc();
    if (!no_reaper.empty() && !no_proc.empty()) {
      GTEST_SKIP() << "what escapes the tool's group is out of reach here, as on macOS: " << no_reaper << "; " << no_proc;
    }
  }
  const selftest::Scene scene;
  const std::string refuse = std::string(c.refusal.call) + "=" + std::to_string(c.error);
  trov::Command command = scene.suite("daemon", c.tool == Tool::daemon ? SUITE_WITH_FAKE : SUITE_WITH_REFERENCE,
                                      selftest::probe_exec({"--refuse", refuse}));
  // A tool the refusal leaves hung (its own waitpid refused) is the tool's
  // failure, ended at the limit.
  command.arg("-q").arg("--timeout").arg("5");
  trov::Output output{trov::ExitStatus::exited(0), {}, {}};
  try {
    output = trov::run(command, {{}, std::chrono::seconds(60), nullptr});
  } catch (const trov::TimedOut& e) {
    for (const selftest::Pid pid : helpers(scene.pids.path())) ::kill(pid, SIGKILL);
    FAIL() << "the suite hung: " << e.output().out.view() << e.output().err.view();
  }
  const std::string out(output.out.view());
  const std::string err(output.err.view());
  const std::string all = out + err;
  // A dynamically linked build: the loader needs the call to start the
  // suite at all.
  if (output.status == trov::ExitStatus::exited(127) && err.find("error while loading shared libraries") != std::string::npos) {
    GTEST_SKIP() << "the dynamic loader needs " << c.refusal.call << " to start the suite: " << err;
  }
  const bool passes = c.refusal.ends == Ends::passing || c.refusal.ends == Ends::passing_left;
  if (passes) {
    EXPECT_EQ(output.status, trov::ExitStatus::exited(0)) << all;
    EXPECT_THAT(out, HasSubstr("test result: ok. 4 passed;"));
  } else {
    EXPECT_EQ(output.status, trov::ExitStatus::exited(101)) << all;
    for (const std::string& text : c.refusal.says) EXPECT_THAT(all, HasSubstr(expand(text, c.error)));
  }
  EXPECT_THAT(err, Not(HasSubstr("the test runner failed")));

  // What stays in $TMPDIR is named, each entry, with why it stays; where
  // the removals work, nothing stays.
  const bool leaves = c.refusal.ends == Ends::passing_left || c.refusal.ends == Ends::failing_left;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(scene.tmp.path())) left.push_back(e.path().filename().string());
  if (leaves) {
    for (const std::string& name : left) {
      // The directory of the run's marks stays with a home it records, for
      // a later run's sweep.
      if (name.starts_with("auto-pick-marks-") && left.size() > 1) continue;
      EXPECT_THAT(err, HasSubstr("/" + name)) << name << " stays unnamed";
    }
    EXPECT_THAT(err, HasSubstr("is left behind: it could not be removed: ")) << all;
  } else {
    EXPECT_THAT(left, ::testing::IsEmpty()) << all;
  }

  // No helper of the tool's still runs, unless the run named it, or, where
  // nothing could find it (no reaper, and /proc cannot be listed), said so.
  const bool unfindable = err.find("cannot be found, and was not ended") != std::string::npos;
  for (const selftest::Pid pid : helpers(scene.pids.path())) {
    const bool named = unfindable || err.find("process " + std::to_string(pid) + " ") != std::string::npos;
    if (!named) {
      EXPECT_TRUE(selftest::ends_soon(pid)) << "helper " << pid << " runs on, unnamed: " << err;
    }
    ::kill(pid, SIGKILL);
  }
}

// The calls the suite and the reference tool make (strace -f -c), with
// what refusing each does to a run.
const Refusal kCalls[] = {
    {"access", Ends::passing},
    {"chmod", Ends::failing, {"error: cannot create a temporary home in ", "{error}"}},
    {"clock_nanosleep", Ends::passing},
    {"clone", Ends::passing},
    // glibc's posix_spawn uses clone3 and gives EPERM back (Docker before
    // 20.10.10): the start is made again with vfork.
    {"clone3", Ends::passing},
    {"close", Ends::failing, {"closing this process's copy of ", "{error}"}},
    {"close_range", Ends::passing},
    {"dup2", Ends::failing, {": dup2 failed: {error}"}},
    {"fchmodat", Ends::failing, {"permissions", "{reason}"}},
    // Without fcntl the removal cannot read a directory (fdopendir asks it
    // for the descriptor's flags).
    {"fcntl", Ends::failing_left, {"{error}"}},
    {"flock", Ends::passing},
    {"getdents64", Ends::passing_left},
    {"geteuid", Ends::passing},
    {"getpid", Ends::passing},
    {"getppid", Ends::passing},
    {"getrandom", Ends::passing},
    {"ioctl", Ends::passing},
    {"kill", Ends::passing},
    {"madvise", Ends::passing},
    {"mkdir", Ends::failing, {"error: cannot create a temporary home in ", "{error}"}},
    {"newfstatat", Ends::failing_left, {"permissions", "{reason}"}},
    {"openat", Ends::failing_left, {"{error}"}},
    {"pidfd_open", Ends::passing},
    {"pipe2", Ends::failing, {"creating a pipe for a child's standard stream: {error}"}},
    {"poll", Ends::failing, {"failed to run quorl plugin-session-start: waiting for ", "{error}"}},
    {"prctl", Ends::passing},
    {"pread64", Ends::passing},
    {"prlimit64", Ends::passing},
    {"pwrite64", Ends::passing},
    {"readlink", Ends::passing},
    {"rename", Ends::passing},
    {"rmdir", Ends::passing_left},
    {"rseq", Ends::passing},
    {"rt_sigaction", Ends::passing},
    {"rt_sigpending", Ends::passing},
    {"rt_sigprocmask", Ends::passing},
    {"sched_getaffinity", Ends::passing},
    {"set_robust_list", Ends::passing},
    {"setpgid", Ends::passing},
    {"setsid", Ends::passing},
    {"unlink", Ends::passing_left},
    {"unlinkat", Ends::passing_left},
    {"vfork", Ends::passing},
    {"wait4", Ends::failing, {"failed to run quorl plugin-session-start: waiting for ", "{error}"}},
    {"waitid", Ends::failing, {"failed to run quorl plugin-session-start: waiting for ", "{error}"}},
};

// The calls the suite finds and ends what escapes a tool's group with,
// against the tool that leaves a helper; those the fake tool itself needs
// to leave one (fork, setsid, its own waitpid and file calls) say nothing of
// the suite.
const Refusal kDaemonCalls[] = {
    {"clone3", Ends::passing},
    {"vfork", Ends::passing},
    {"setpgid", Ends::passing},
    // The helpers cannot be killed: each is named as left running.
    {"kill", Ends::passing},
    // /proc cannot be listed: the helpers are found by asking for each id.
    {"getdents64", Ends::passing_left},
    {"pidfd_open", Ends::passing},
    // No subreaper: the helpers do not come back; /proc shows them by the
    // environment the run gave its tool, and they are ended.
    {"prctl", Ends::passing},
    {"waitid", Ends::failing, {"failed to run quorl plugin-session-start: waiting for ", "{error}"}},
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const int error : {EPERM, ENOSYS}) {
    for (const Refusal& r : kCalls) all.push_back({r, error, Tool::reference});
    for (const Refusal& r : kDaemonCalls) all.push_back({r, error, Tool::daemon});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Suite, RefusedCall, ::testing::ValuesIn(cases()), [](const auto& info) {
  const Case& c = info.param;
  return std::string(c.refusal.call) + (c.error == EPERM ? "_eperm" : "_enosys") +
         (c.tool == Tool::daemon ? "_daemon" : "");
});

// A tool the system keeps from a process group of its own (setpgid
// refused) runs in the suite's: at the time limit it is ended alone, by its
// own id, and the message claims what came back to the reaper only where
// there is one to come back to.
struct Ungrouped {
  const char* name;
  std::vector<std::string> setup;
  const char* ended;  // "{error}": the library's words for EPERM
  bool reaped;        // what the tool started came back and was ended too
  // Where /proc is not there to tell who holds the output, if the words
  // differ.
  const char* ended_without_proc = nullptr;
};

void PrintTo(const Ungrouped& c, std::ostream* os) { *os << c.name; }

class UngroupedTool : public ::testing::TestWithParam<Ungrouped> {};

TEST_P(UngroupedTool, IsEndedAloneAtTheTimeLimitAndSaysSo) {
  const Ungrouped& c = GetParam();
  if (c.reaped) {
    if (const std::string why = selftest::no_reaper(); !why.empty()) GTEST_SKIP() << why;
  }
  if (const std::string why = selftest::launcher_refused(c.setup); !why.empty()) {
    GTEST_SKIP() << "needs a seccomp filter: " << why;
  }
  const selftest::Scene scene;
  trov::Command command = scene.suite("hang", SUITE_WITH_FAKE, selftest::probe_exec(c.setup));
  command.arg("--exact").arg("emits_auto_pick_on_clean_startup").arg("--timeout").arg("1");
  trov::Output output{trov::ExitStatus::exited(0), {}, {}};
  try {
    output = trov::run(command, {{}, std::chrono::seconds(30), nullptr});
  } catch (const trov::TimedOut& e) {
    FAIL() << "the suite hung: " << e.output().out.view() << e.output().err.view();
  }
  const std::string all = std::string(output.out.view()) + std::string(output.err.view());
  EXPECT_EQ(output.status, trov::ExitStatus::exited(101)) << all;
  EXPECT_THAT(std::string(output.out.view()),
              HasSubstr("still running after the --timeout limit of 1 s, so it was ended " +
                        expand(c.ended_without_proc != nullptr && !selftest::no_proc().empty() ? c.ended_without_proc
                                                                                              : c.ended,
                               EPERM) +
                        "; got stdout:\n"));
  // "TOOL CHILD SUITE": the tool itself is always ended.
  std::vector<selftest::Pid> ids;
  for (const auto& e : fs::directory_iterator(scene.pids.path())) ids = selftest::read_pids(e.path());
  ASSERT_EQ(ids.size(), 3U) << all;
  EXPECT_TRUE(selftest::ends_soon(ids[0])) << "the tool still runs";
  if (c.reaped) {
    EXPECT_TRUE(selftest::ends_soon(ids[1])) << "what the tool started still runs";
  }
  ::kill(ids[1], SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Suite, UngroupedTool,
    ::testing::Values(Ungrouped{"with_reaper", {"--refuse", "setpgid=" + std::to_string(EPERM)},
                                "with everything it started", true},
                      Ungrouped{"without_reaper",
                                {"--refuse-prctl", std::to_string(PR_SET_CHILD_SUBREAPER), std::to_string(EPERM),
                                 "--refuse", "setpgid=" + std::to_string(EPERM)},
                                "alone, as it could not be given a process group of its own (setpgid: {error}), "
                                "and not what it started",
                                false,
                                "alone, as it could not be given a process group of its own (setpgid: {error}), "
                                "but something it started still holds its output open"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace refused_calls_test
