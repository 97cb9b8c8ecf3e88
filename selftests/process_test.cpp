// The child-process driver, against the probe program.
#include "trov/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "joined_thread.hpp"
#include "os_text.hpp"
#include "processes.hpp"
#endif
#ifdef __linux__
#include "platform.hpp"
#include "posix/reaper.hpp"
#include "posix/run_watch.hpp"
#include "refused_allocation.hpp"
#include "refused_calls.hpp"
#endif
#include "emulated.hpp"
#include "probe_report.hpp"
#include "sanitizers.hpp"
#include "system.hpp"
#include "trov/env.hpp"
#include "trov/error.hpp"
#include "trov/file.hpp"
#include "trov/runner.hpp"
#include "trov/temp_dir.hpp"

#ifndef _WIN32
extern "C" char** environ;  // NOLINT(readability-redundant-declaration)
#endif

namespace process_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using selftest::Report;
using selftest::run_report;

trov::Command probe(const std::string& mode) { return std::move(trov::Command(TROV_PROBE).arg(mode)); }

char flood_byte(std::size_t i, unsigned salt) {
  return static_cast<char>((i * 131U + (i >> 16U) * 7U + salt) & 0xFFU);
}

// Finds the first byte where `got` departs from the probe's flood pattern.
std::string flood_mismatch(std::string_view got, std::size_t n, unsigned salt) {
  if (got.size() != n) return "size " + std::to_string(got.size()) + " != " + std::to_string(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (got[i] != flood_byte(i, salt)) return "byte " + std::to_string(i) + " differs";
  }
  return {};
}

TEST(Process, PassesArgumentsAndInputBytesExactly) {
  const std::string input("line one\nNUL\0here\xFF\r\n", 20);
  const Report r = run_report(std::move(probe("report").arg("").arg("two words").input(input)));
  EXPECT_EQ(r.stdin_bytes, input);
}

TEST(Process, EmptyInputIsAnImmediateEndOfFile) {
  const Report r = run_report(probe("report"));
  EXPECT_EQ(r.stdin_bytes, "");
}

TEST(Process, BuildsTheChildEnvironmentAsAMap) {
  const trov::EnvVarGuard inherited("TROV_TEST_INHERITED", "kept");
  const trov::EnvVarGuard replaced("TROV_TEST_REPLACED", "old");
  const trov::EnvVarGuard removed("TROV_TEST_REMOVED", "gone");
  trov::Command command = probe("report");
  command.env("TROV_TEST_REPLACED", "new")
      .env_remove("TROV_TEST_REMOVED")
      .env_remove("TROV_TEST_SET_AFTER_REMOVE")
      .env("TROV_TEST_SET_AFTER_REMOVE", "1")
      .env("TROV_TEST_REMOVE_AFTER_SET", "x")
      .env_remove("TROV_TEST_REMOVE_AFTER_SET")
      .env("TROV_TEST_NEW", "a=b");
  const Report r = run_report(std::move(command));
  EXPECT_THAT(r.values("TROV_TEST_INHERITED"), ElementsAre("kept"));
  EXPECT_THAT(r.values("TROV_TEST_REPLACED"), ElementsAre("new"));
  EXPECT_THAT(r.values("TROV_TEST_REMOVED"), ElementsAre());
  EXPECT_THAT(r.values("TROV_TEST_SET_AFTER_REMOVE"), ElementsAre("1"));
  EXPECT_THAT(r.values("TROV_TEST_REMOVE_AFTER_SET"), ElementsAre());
  EXPECT_THAT(r.values("TROV_TEST_NEW"), ElementsAre("a=b"));
}

#ifndef _WIN32
// Every inherited variable removed: the child starts with none at all.
TEST(Process, AChildCanStartWithAnEmptyEnvironment) {
  trov::Command command = probe("report");
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    command.env_remove(entry.substr(0, entry.find('=')));
  }
  const Report r = run_report(std::move(command));
  EXPECT_THAT(r.env, ElementsAre());
}
#endif

TEST(Process, EnvironmentTakesEachNameOnceFirstOccurrenceWinning) {
  trov::Command command("x");
  command.env("SET", "mine").env_remove("GONE").env("ADDED", "+");
  const std::vector<std::string_view> inherited = {"A=1", "SET=theirs", "A=2", "GONE=x", "NOEQUALS", "=odd", "SET=again"};
#ifdef _WIN32
  // A leading '=' belongs to the name, so "=odd" names nothing.
  EXPECT_THAT(command.environment(inherited), ElementsAre("A=1", "SET=mine", "ADDED=+"));
#else
  EXPECT_THAT(command.environment(inherited), ElementsAre("A=1", "SET=mine", "=odd", "ADDED=+"));
#endif
}

// Which names are one variable is the system's call: the same bytes on
// POSIX; on Windows also the same letters in another case.
TEST(Process, EnvironmentNamesCompareAsTheSystemComparesThem) {
  trov::Command command("x");
  command.env("Path", "first").env("PATH", "last").env("MiXeD", "set").env_remove("mixed");
  command.env_remove("Gone").env("GONE", "back");
  const std::vector<std::string_view> inherited = {"PATH=inherited", "path=lower", "=C:=C:\\work", "=D:=D:\\",
                                                   "mixed=inherited", "Other=1"};
#ifdef _WIN32
  EXPECT_THAT(command.environment(inherited),
              ElementsAre("PATH=last", "=C:=C:\\work", "=D:=D:\\", "Other=1", "GONE=back"));
  EXPECT_EQ(command.env_changes().size(), 3U);
#else
  EXPECT_THAT(command.environment(inherited),
              ElementsAre("PATH=last", "path=lower", "=C:=C:\\work", "Other=1", "GONE=back", "MiXeD=set", "Path=first"));
  EXPECT_EQ(command.env_changes().size(), 6U);
#endif
}

TEST(Process, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: Windows passes no signal dispositions or mask to a child";
#else
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_int {};
  struct sigaction old_usr2 {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  struct sigaction handle {};
  handle.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR2, &handle, &old_usr2), 0);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  const Report r = run_report(probe("report"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  EXPECT_THAT(r.blocked, ElementsAre());
  EXPECT_THAT(r.not_default, ElementsAre());
#endif
}

TEST(Process, OnlyTheThreeStandardDescriptorsReachTheChild) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX descriptors; Windows: ProcessWindows.OnlyTheThreePipeEndsReachTheChild";
#else
  // Opened the way careless code elsewhere in a process might: inheritable.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  const Report r = run_report(probe("report"));
  ::close(leaky);
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
  EXPECT_THAT(r.fds, ElementsAre(0, 1, 2));
#endif
}

#ifndef _WIN32
// Children started at the same moment on several threads, while another
// thread keeps opening descriptors without close-on-exec: none of them may
// reach any child.
TEST(Process, OnlyTheThreeStandardDescriptorsReachChildrenStartedConcurrently) {
  std::atomic<bool> done{false};
  selftest::JoinedThread leaker([&] {
    while (!done) {
      const int fd = ::open("/dev/null", O_RDONLY);
      int p[2];
      const bool piped = ::pipe(p) == 0;
      std::this_thread::yield();
      if (fd >= 0) ::close(fd);
      if (piped) {
        ::close(p[0]);
        ::close(p[1]);
      }
    }
  });
  std::vector<std::vector<int>> seen[2];
  {
    selftest::JoinedThread starters[2];
    for (int t = 0; t < 2; ++t) {
      starters[t] = selftest::JoinedThread([&, t] {
        for (int i = 0; i < 40; ++i) seen[t].push_back(run_report(probe("report")).fds);
      });
    }
  }
  done = true;
  for (const auto& runs : seen) {
    for (const auto& fds : runs) EXPECT_THAT(fds, ElementsAre(0, 1, 2));
  }
}
#endif

TEST(Process, WorksWhenTheParentHasNoStandardInput) {
#ifdef _WIN32
  const HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
  ::SetStdHandle(STD_INPUT_HANDLE, nullptr);
  const trov::Output output = trov::run(std::move(probe("echo").input("through a low pipe")));
  ::SetStdHandle(STD_INPUT_HANDLE, saved);
#else
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  const trov::Output output = trov::run(std::move(probe("echo").input("through a low pipe")));
  ::dup2(saved, 0);
  ::close(saved);
#endif
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.out.view(), "through a low pipe");
}

TEST(Process, FloodOnBothStreamsBeforeReadingInputLosesNothing) {
  constexpr std::size_t kBytes = std::size_t{24} << 20U;
  std::string input;
  for (int i = 0; i < 100000; ++i) input += "flood-input";  // over a megabyte, more than a pipe holds
  const trov::Output output = trov::run(std::move(probe("flood").arg(std::to_string(kBytes)).input(input)));
  EXPECT_EQ(output.status, trov::ExitStatus::exited(0)) << "the probe saw its input damaged";
  EXPECT_EQ(flood_mismatch(output.out.view(), kBytes, 1), "");
  EXPECT_EQ(flood_mismatch(output.err.view(), kBytes, 2), "");
}

#ifndef _WIN32
// A buffer grows only once more output comes: a flood that ends exactly
// where its block's room does stays in that block (growing one past its
// reserve copies all of it), and a stream that stays empty takes no memory.
TEST(Process, OutputEndingWhereItsRoomEndsGrowsNothing) {
  const trov::Output first = trov::run(std::move(probe("flood").arg(std::to_string(std::size_t{1} << 20U))));
  const std::size_t room = first.out.capacity();
  ASSERT_GE(room, std::size_t{1} << 20U);
  const trov::Output exact = trov::run(std::move(probe("flood").arg(std::to_string(room))));
  EXPECT_EQ(flood_mismatch(exact.out.view(), room, 1), "");
  EXPECT_EQ(exact.out.capacity(), room);
  EXPECT_EQ(exact.err.capacity(), room);

  const trov::Output quiet = trov::run(std::move(probe("echo").input("only on stdout")));
  EXPECT_EQ(quiet.out.view(), "only on stdout");
  EXPECT_EQ(quiet.err.capacity(), 0U);
}

// Output that fills its room and then comes a byte at a time: each byte
// read past the room is kept.
TEST(Process, OutputPastItsRoomAByteAtATimeIsKept) {
  const trov::Output first = trov::run(std::move(probe("flood").arg("1")));
  const std::size_t room = first.out.capacity();
  ASSERT_GT(room, 0U);
  const trov::Output output = trov::run(std::move(
      trov::Command("/bin/sh").arg("-c").arg("head -c " + std::to_string(room) + " /dev/zero; sleep 0.2; printf x; sleep 0.2; printf y")));
  ASSERT_EQ(output.out.size(), room + 2);
  EXPECT_EQ(output.out.view().substr(room), "xy");
  EXPECT_EQ(output.out.view().find_first_not_of('\0'), room);
}
#endif

// A child that never reads a large input: writing it fails with EPIPE (on
// Windows ERROR_NO_DATA), which must neither kill this process by SIGPIPE
// nor fail the run.
TEST(Process, ChildThatStopsReadingIsNotAnError) {
#ifndef _WIN32
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
#endif
  const std::string big(std::size_t{8} << 20U, 'x');
  const trov::Output exited = trov::run(std::move(probe("exit").arg("7").input(big)));
  const trov::Output closed = trov::run(std::move(probe("close-stdin").input(big)));
#ifndef _WIN32
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  sigset_t mask;
  sigemptyset(&mask);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "SIGPIPE was left blocked on this thread";
#endif
  EXPECT_EQ(exited.status, trov::ExitStatus::exited(7));
  EXPECT_EQ(closed.status, trov::ExitStatus::exited(0));
  EXPECT_EQ(closed.out.view(), "closed\n");
}

#ifndef _WIN32
// With SIGPIPE blocked by the caller, the one the run's write to a closed
// input raises is not left pending, and one the caller had pending before
// the run is its own and stays.
TEST(Process, ASigpipePendingBeforeTheRunIsLeftAsItWas) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask), 0);
  const std::string big(std::size_t{8} << 20U, 'x');  // more than the pipe holds: a write meets the closed end
  for (const bool before : {false, true}) {
    if (before) ::pthread_kill(::pthread_self(), SIGPIPE);
    const trov::Output output = trov::run(std::move(probe("exit").arg("7").input(big)));
    EXPECT_EQ(output.status, trov::ExitStatus::exited(7));
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool after = sigismember(&pending, SIGPIPE) == 1;
    EXPECT_EQ(after, before) << (before ? "the caller's SIGPIPE was taken" : "the run's SIGPIPE was left pending");
    if (after) {
      int taken = 0;
      ::sigwait(&pipe_set, &taken);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}
#endif

#ifndef _WIN32
// Processor time this thread has used.
std::chrono::nanoseconds thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A run waiting for a child that prints nothing for 0.4 s sleeps in its
// wait, with or without a time limit far off: it uses a few milliseconds
// of processor time, where a wait that spins would use most of the 0.4 s.
TEST(Process, AWaitWithNothingToReadTakesNoProcessorTime) {
  const std::optional<std::chrono::nanoseconds> limits[] = {std::nullopt, std::chrono::seconds(60)};
  for (const auto& limit : limits) {
    trov::Command quiet("/bin/sh");
    quiet.arg("-c").arg("sleep 0.4");
    const auto used = thread_cpu();
    const trov::Output output = trov::run(quiet, {{}, limit});
    const auto spent = thread_cpu() - used;
    EXPECT_EQ(output.status, trov::ExitStatus::exited(0));
    EXPECT_LT(spent, std::chrono::milliseconds(100))
        << (limit ? "with" : "without") << " a time limit: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms";
  }
}
#endif

TEST(Process, WaitsForAGrandchildHoldingTheOutputOpen) {
  const trov::Output output = trov::run(probe("grandchild"));
  EXPECT_EQ(output.out.view(), "early\nlate\n");
}

struct StatusCase {
  const char* mode;
  const char* arg;
  std::string rendering;
  bool success;
};

class ExitStatusRendering : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusRendering, NamesTheCodeOrTheSignal) {
  const StatusCase& c = GetParam();
  const trov::Output output = trov::run(std::move(probe(c.mode).arg(c.arg)));
  EXPECT_EQ(output.status.to_string(), c.rendering);
  EXPECT_EQ(output.status.success(), c.success);
}

std::vector<StatusCase> status_cases() {
  return {
      StatusCase{"exit", "0", "exit status: 0", true},
      StatusCase{"exit", "1", "exit status: 1", false},
      StatusCase{"exit", "255", "exit status: 255", false},
#ifdef _WIN32
      // The whole 32-bit code, unsigned: an access violation's status.
      StatusCase{"exit", "3221225477", "exit status: 3221225477", false},
      StatusCase{"exit", "256", "exit status: 256", false},
      StatusCase{"exit", "4294967295", "exit status: 4294967295", false},
#else
      StatusCase{"kill", "9", "signal: 9 (SIGKILL)", false},
      StatusCase{"kill", "15", "signal: 15 (SIGTERM)", false},
#endif
  };
}

INSTANTIATE_TEST_SUITE_P(Process, ExitStatusRendering, ::testing::ValuesIn(status_cases()));

#ifndef _WIN32
TEST(Process, ACoreDumpIsNamedInTheStatus) {
  // A core dump depends on the machine's limits and core pattern, so the
  // rendering is checked on the status itself.
  EXPECT_EQ(trov::ExitStatus::signaled(11, true).to_string(), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(trov::ExitStatus::signaled(11, false).to_string(), "signal: 11 (SIGSEGV)");
  EXPECT_NE(trov::ExitStatus::signaled(11, true), trov::ExitStatus::signaled(11, false));
}
#endif

TEST(Process, SignalStatusKeepsTheNumber) {
#ifdef _WIN32
  // No process ends by a signal on Windows; its status is the whole code.
  const trov::Output output = trov::run(std::move(probe("exit").arg("3221225477")));
  EXPECT_EQ(output.status.signal(), std::nullopt);
  EXPECT_EQ(output.status.code(), 3221225477U);
#else
  const trov::Output output = trov::run(std::move(probe("kill").arg("9")));
  EXPECT_EQ(output.status.signal(), 9);
  EXPECT_EQ(output.status.code(), std::nullopt);
#endif
}

TEST(Process, StartFailuresNameTheProgramTheReasonAndTheCode) {
  const trov::TempDir dir = trov::TempDir::create();
  const std::string missing = (dir.path() / "missing").string();
  const std::string plain = (dir.path() / "plain").string();
  trov::write_file(plain, "not a program\n");
  const std::string garbage = (dir.path() / "garbage").string();
#ifdef _WIN32
  trov::write_file(garbage + ".exe", "MZ this is no executable");
  // The system's wording (Wine words it otherwise): see WindowsErrors.
  const auto reason = [](int code) { return trov::windows_category().message(code); };
  const struct {
    std::string path;
    std::errc error;
    std::string reason;
  } cases[] = {
      {missing, std::errc::no_such_file_or_directory, reason(ERROR_FILE_NOT_FOUND)},
      {missing + "\\deeper\\x.exe", std::errc::no_such_file_or_directory, reason(ERROR_PATH_NOT_FOUND)},
      {plain, std::errc::executable_format_error, reason(ERROR_BAD_EXE_FORMAT)},
      {garbage + ".exe", std::errc::executable_format_error, reason(ERROR_BAD_EXE_FORMAT)},
  };
#else
  trov::write_file(garbage, "\x7f" "ELF\x01\x02 this is no executable");
  ::chmod(garbage.c_str(), 0755);
  const struct {
    std::string path;
    std::errc error;
    std::string reason;
  } cases[] = {
      {missing, std::errc::no_such_file_or_directory, selftest::os_text(ENOENT)},
      {plain, std::errc::permission_denied, selftest::os_text(EACCES)},
      {garbage, std::errc::executable_format_error, selftest::os_text(ENOEXEC)},
  };
#endif
  for (const auto& c : cases) {
    try {
      static_cast<void>(trov::run(trov::Command(c.path)));
      ADD_FAILURE() << c.path << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.error) << c.path;
      EXPECT_THAT(e.what(), HasSubstr(c.path));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

#ifndef _WIN32
// The interpreter's name ends at a blank or at the line's end, however the
// line ends; what follows it is never part of the name. A relative name is
// looked for where the caller is: here, the test's own directory.
TEST(Process, AScriptWhoseInterpreterIsMissingSaysSo) {
  const struct {
    const char* shows;
    std::string head;
    std::string interpreter = "/nonexistent/interpreter";
  } cases[] = {
      {"an argument after a space", "#! /nonexistent/interpreter -x\necho hi\n"},
      {"an argument after a tab", "#!/nonexistent/interpreter\t-x\necho hi\n"},
      {"a line feed right after it", "#!/nonexistent/interpreter\necho hi\n"},
      {"a carriage return and a line feed", "#!/nonexistent/interpreter\r\necho hi\r\n"},
      {"blanks before it and nothing after", "#! \t /nonexistent/interpreter"},
      {"a name of one letter and nothing after", "#!q", "q"},
  };
  const trov::TempDir dir = trov::TempDir::create();
  const std::string script = (dir.path() / "tool").string();
  const int was = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(was, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const auto& c : cases) {
    trov::write_file(script, c.head);
    ::chmod(script.c_str(), 0755);
    try {
      static_cast<void>(trov::run(trov::Command(script)));
      ADD_FAILURE() << c.shows << ": started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << c.shows;
      EXPECT_EQ(std::string(e.what()), "cannot start " + script + ", whose #! line names the interpreter " +
                                           c.interpreter + ": " + selftest::os_text(ENOENT))
          << c.shows;
    }
  }
  EXPECT_EQ(::fchdir(was), 0);
  ::close(was);
}

// x86_64 alone: aarch64 has neither fork nor vfork as calls of their own.
#if defined(__linux__) && defined(__x86_64__)
// Where a seccomp filter refuses the calls of the fast start (glibc's
// posix_spawn makes clone3, and the child's setpgid and dup2), the child is
// started by vfork, or fork where that is refused too, and must start just
// as it would have: its own process group, default signals, an empty mask,
// no descriptor but the three, the caller's mask back; or fail saying what
// failed. Each case runs in a child of this process, which keeps the filter
// to itself.
constexpr int kAboveTheLimit = 1999;
constexpr std::size_t kFlood = 100;

struct RefusedStart {
  const char* shows;
  std::vector<std::pair<long, unsigned>> refused;
  std::string program;  // empty: the probe, which reports; "sleep", a shell that sleeps; "flood", the probe's
  bool own_group = true;
  std::string says = {};  // the error, when nothing may start
  rlim_t limit = 1500;    // of descriptors
  std::chrono::milliseconds time_limit{0};
  // close refused for the numbers the run's own descriptors have here (4
  // to 127), so that the program, which the loader starts at 3, still runs
  bool run_cannot_close = false;
  // the start's list of the descriptors to look at cannot be allocated, as
  // where memory runs out: the child closes every number below the limit
  bool no_room_for_list = false;
};

bool refuses(const RefusedStart& c, long call) {
  return std::any_of(c.refused.begin(), c.refused.end(), [call](const auto& r) { return r.first == call; });
}

// What the child saw: "started", and the probe's report, or "failed", the
// error's code and its message; then whether the run left a child of its
// own unreaped, and whether the caller's mask came back, with its pending
// signal still pending.
std::string start_refused(const RefusedStart& c) {
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    ::close(result[0]);
    const int out = ::fcntl(result[1], F_DUPFD_CLOEXEC, 128);
    // Inheritable descriptors the start must close: every other number
    // from 3 on, so that whatever the start opens has one on each side, the
    // last the limit allows and, where close_range can reach it, one above
    // the limit, opened before the limit came down.
    rlimit limit{};
    const rlim_t most = std::max<rlim_t>(c.limit, kAboveTheLimit + 1);
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(6);
    limit.rlim_cur = most;
    limit.rlim_max = std::max(limit.rlim_max, most);  // as root, if need be
    const int null = ::open("/dev/null", O_RDONLY);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(6);
    bool leaky = out >= 0 && null >= 0 && ::dup2(null, static_cast<int>(c.limit) - 1) >= 0;
    // (The portable build never calls close_range.)
    if (leaky && !TROV_EXPECT_PORTABLE && !refuses(c, SYS_close_range)) {
      leaky = ::dup2(null, kAboveTheLimit) == kAboveTheLimit;
    }
    for (int fd = 3; leaky && fd < 128; fd += 2) leaky = ::dup2(null, fd) == fd;
    for (int fd = 4; leaky && fd < 128; fd += 2) {
      if (fd != out) ::close(fd);
    }
    limit.rlim_cur = c.limit;
    if (!leaky || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    // The first and last signals ignored, another handled, two blocked.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction handle {};
    handle.sa_handler = [](int) {};
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, NSIG - 1);
    sigset_t before;
    if (::sigaction(1, &ignore, nullptr) != 0 || ::sigaction(NSIG - 1, &ignore, nullptr) != 0 ||
        ::sigaction(SIGUSR2, &handle, nullptr) != 0 || ::pthread_sigmask(SIG_BLOCK, &block, nullptr) != 0 ||
        ::pthread_sigmask(SIG_SETMASK, nullptr, &before) != 0) {
      ::_exit(3);
    }
    // One of the blocked signals is pending, and must stay so: were it let
    // through for a moment, its default action would end this process.
    ::raise(SIGUSR1);
    if (c.no_room_for_list && !refused_allocation::refuse_allocations_of((c.limit - 3) * sizeof(pollfd))) ::_exit(7);
    if (!refused_calls::refuse_calls(c.refused) ||
        (c.run_cannot_close && !refused_calls::refuse_call_on(SYS_close, 4, 128, EPERM))) {
      ::_exit(4);
    }
    std::string said;
    try {
      // The probe's report looks below its own limit: raised, it sees the
      // descriptor above the run's.
      trov::Command reporter = probe("report");
      if (!refuses(c, SYS_close_range)) {
        reporter = probe("exec");
        reporter.arg("--rlimit").arg("nofile=" + std::to_string(kAboveTheLimit + 1)).arg("--").arg(TROV_PROBE);
        reporter.arg("report");
      }
      reporter.input("in");
      // Past CTest's limit: a run that waited for it would fail there.
      trov::Command sleeper("/bin/sh");
      sleeper.arg("-c").arg("exec sleep 600");
      trov::Command flood = probe("flood");
      flood.arg(std::to_string(kFlood)).input("flood-input");
      const trov::Command& command = c.program == "sleep"   ? sleeper
                                     : c.program == "flood" ? flood
                                     : c.program.empty()    ? reporter
                                                            : trov::Command(c.program);
      const trov::Output output =
          trov::run(command, {{}, c.time_limit.count() != 0 ? std::optional(c.time_limit) : std::nullopt});
      said = "started " + output.status.to_string() + "\n" + std::to_string(output.err.size()) + " on stderr\n" +
             std::string(output.out.view());
    } catch (const std::system_error& e) {
      said = "failed " + std::to_string(e.code().value()) + "\n" + e.what();
    }
    sigset_t after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    bool same = true;
    for (int sig = 1; sig < NSIG; ++sig) same = same && sigismember(&before, sig) == sigismember(&after, sig);
    // With a reaper of its own (the runner's, asked for earlier in this
    // process), a run ends everything its child started: its time limit's
    // message says only that.
    if (trov::platform::reaps_escaped()) said = "reaper\n" + said;
    const bool reaped = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
    said += reaped ? "\nnone left" : "\na child left";
    sigset_t pending;
    sigemptyset(&pending);
    same = same && ::sigpending(&pending) == 0 && sigismember(&pending, SIGUSR1) == 1;
    said += same ? "\nmask kept" : "\nmask changed";
    for (std::size_t at = 0; at < said.size();) {
      const ssize_t n = ::write(out, said.data() + at, said.size() - at);
      if (n <= 0) ::_exit(5);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(result[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(result[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    said = "the child ended with " + std::to_string(status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 4) said += " (no seccomp filter)";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 6) said += " (a low descriptor limit)";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 7) said += " (no allocator of its own)";
  }
  return said;
}

// The error of a start of `what`, which is not there.
std::string not_found(const std::string& what) {
  return "failed " + std::to_string(ENOENT) + "\ncannot start " + what + ": " + selftest::os_text(ENOENT);
}

// The message of a shell's run cut short at 0.1 s, ended as `ended` says.
std::string timed_out(const std::string& ended) {
  return "failed " + std::to_string(ETIMEDOUT) +
         "\n/bin/sh was still running after its time limit of 0.1 s and was ended, " + ended;
}

void expect_starts(const std::vector<RefusedStart>& cases) {
  for (const RefusedStart& c : cases) {
    const std::string said = start_refused(c);
    if (said.ends_with("(no seccomp filter)")) GTEST_SKIP() << "needs seccomp filters, which this system refuses";
    if (said.ends_with("(a low descriptor limit)")) {
      GTEST_SKIP() << "needs a hard limit of at least " << c.limit << " descriptors (ulimit -Hn)";
    }
    if (said.ends_with("(no allocator of its own)")) {
      GTEST_SKIP() << "needs the tests' operator new, which can refuse an allocation (an allocator of its own); "
                      "a sanitizer's runtime or valgrind keeps its own";
    }
    // The run waited for all it started, and gave the caller its mask back.
    const std::string kept = "\nnone left\nmask kept";
    if (!said.ends_with(kept)) {
      ADD_FAILURE() << c.shows << ": " << said;
      continue;
    }
    std::string what = said.substr(0, said.size() - kept.size());
    const bool reaper = what.starts_with("reaper\n");
    if (reaper) what.erase(0, std::string_view("reaper\n").size());
    if (!c.says.empty()) {
      const bool all_ended = reaper && c.time_limit.count() != 0;
      EXPECT_EQ(what, all_ended ? timed_out("with everything it started") : c.says) << c.shows;
      continue;
    }
    const std::string started = "started exit status: 0\n0 on stderr\n";
    if (!what.starts_with(started)) {
      ADD_FAILURE() << c.shows << ": " << said;
      continue;
    }
    const Report r = selftest::parse_report(what.substr(started.size()));
    EXPECT_EQ(r.stdin_bytes, "in") << c.shows;
    EXPECT_THAT(r.fds, ElementsAre(0, 1, 2)) << c.shows;
    EXPECT_THAT(r.blocked, ElementsAre()) << c.shows;
    EXPECT_THAT(r.not_default, ElementsAre()) << c.shows;
    if (c.own_group) {
      EXPECT_EQ(r.pgid, r.pid) << c.shows;
    } else {
      EXPECT_EQ(r.pgid, static_cast<long>(::getpgrp())) << c.shows;
    }
  }
}

TEST(Process, AStartRefusedItsFastWayStartsTheSameOrSaysWhatFailed) {
  if (selftest::kEmulated) GTEST_SKIP() << "needs the kernel's seccomp filters, which qemu-user does not emulate";
  const trov::TempDir dir = trov::TempDir::create();
  const std::string missing = (dir.path() / "missing").string();
  const std::string script = (dir.path() / "tool").string();
  trov::write_file(script, "#!/nonexistent/interpreter\n");
  ::chmod(script.c_str(), 0755);
  const std::string plain = (dir.path() / "plain").string();
  trov::write_file(plain, "not a program\n");
#ifdef SYS_dup2
  constexpr long kDup2 = SYS_dup2;
#else
  constexpr long kDup2 = SYS_dup3;
#endif
  const std::string probe_path = TROV_PROBE;
  // getrlimit is prlimit64 to glibc, and a call of its own on x86_64.
  std::vector<std::pair<long, unsigned>> unread_limit = {
      {SYS_clone3, EPERM}, {SYS_close_range, EPERM}, {SYS_prlimit64, EPERM}};
#ifdef SYS_getrlimit
  unread_limit.emplace_back(SYS_getrlimit, EPERM);
#endif
  const auto not_program = [](const std::string& what) {
    return "failed " + std::to_string(EACCES) + "\ncannot start " + what + ": " + selftest::os_text(EACCES);
  };
  std::string flooded;
  for (std::size_t i = 0; i < kFlood; ++i) flooded += flood_byte(i, 1);
  const auto refused = [](const std::string& what) {
    return "failed " + std::to_string(EPERM) + "\ncannot start " + what + ": " + selftest::os_text(EPERM);
  };
  const std::vector<RefusedStart> cases = {
      {"posix_spawn refused: vfork", {{SYS_clone3, EPERM}}, ""},
      {"posix_spawn and vfork refused: fork", {{SYS_clone3, EPERM}, {SYS_vfork, EPERM}}, ""},
      {"vfork missing (ENOSYS): fork", {{SYS_clone3, EPERM}, {SYS_vfork, ENOSYS}}, ""},
      {"close_range refused: vfork, closing what poll finds open",
       {{SYS_clone3, EPERM}, {SYS_close_range, EPERM}}, ""},
      {"fork, closing what poll finds open", {{SYS_clone3, EPERM}, {SYS_vfork, EPERM}, {SYS_close_range, ENOSYS}}, ""},
      {"setpgid refused: the child runs on in our group", {{SYS_setpgid, EPERM}}, "", false},
      {"setpgid missing (ENOSYS): the child runs on in our group", {{SYS_setpgid, ENOSYS}}, "", false},
      {"vfork, a missing program", {{SYS_clone3, EPERM}}, missing, true, not_found(missing)},
      {"fork, a missing program", {{SYS_clone3, EPERM}, {SYS_vfork, EPERM}}, missing, true, not_found(missing)},
      {"vfork, a script whose interpreter is missing", {{SYS_clone3, EPERM}}, script, true,
       not_found(script + ", whose #! line names the interpreter /nonexistent/interpreter")},
      {"vfork, a file that is no program", {{SYS_clone3, EPERM}}, plain, true, not_program(plain)},
      {"setpgid refused, a missing program", {{SYS_setpgid, EPERM}}, missing, false, not_found(missing)},
      {"setpgid refused, a file that is no program", {{SYS_setpgid, EPERM}}, plain, false, not_program(plain)},
      {"close_range refused, a missing program", {{SYS_clone3, EPERM}, {SYS_close_range, EPERM}}, missing, true,
       not_found(missing)},
      {"the descriptor limit unread: the first 1024 closed", unread_limit, "", true, "", 1024},
      {"dup2 refused", {{kDup2, EPERM}}, "", true, refused(probe_path + ": dup2 failed")},
      {"the start report not closed: the child is ended", {{SYS_clone3, EPERM}}, "sleep", true,
       "failed " + std::to_string(EPERM) + "\nclosing this process's copy of the start report of /bin/sh: " +
           selftest::os_text(EPERM),
       1500, std::chrono::milliseconds(0), true},
      {"vfork, both output streams", {{SYS_clone3, EPERM}}, "flood", true,
       "started exit status: 0\n" + std::to_string(kFlood) + " on stderr\n" + flooded},
      {"vfork, at the time limit", {{SYS_clone3, EPERM}}, "sleep", true, timed_out("with its process group"), 1500,
       std::chrono::milliseconds(100)},
      {"setpgid refused, at the time limit", {{SYS_setpgid, ENOSYS}}, "sleep", false,
       timed_out("alone, as it could not be given a process group of its own (setpgid: " + selftest::os_text(ENOSYS) +
                 "), and not what it started"),
       1500, std::chrono::milliseconds(100)},
      // fork is clone in glibc and fork itself in musl: both refused.
      {"every way of starting refused",
       {{SYS_clone3, EPERM}, {SYS_vfork, EPERM}, {SYS_clone, EPERM}, {SYS_fork, EPERM}},
       "",
       true,
       refused(probe_path + ": fork failed")},
  };
  expect_starts(cases);
}

// Without room for its list of the descriptors to look at (the tests'
// operator new refuses its size), a start refused close_range closes every
// number from 3 below the limit one by one, 3 and the limit's last among
// them, but the report of its exec, which must still say why a program
// could not start.
TEST(Process, AStartWithoutRoomForItsListOfDescriptorsClosesThemOneByOne) {
  if (selftest::kEmulated) GTEST_SKIP() << "needs the kernel's seccomp filters, which qemu-user does not emulate";
  const trov::TempDir dir = trov::TempDir::create();
  const std::string missing = (dir.path() / "missing").string();
  std::vector<RefusedStart> cases = {
      {"vfork, every number closed", {{SYS_clone3, EPERM}, {SYS_close_range, EPERM}}, ""},
      {"vfork, a missing program", {{SYS_clone3, EPERM}, {SYS_close_range, EPERM}}, missing, true,
       not_found(missing)},
  };
  for (RefusedStart& c : cases) c.no_room_for_list = true;
  expect_starts(cases);
}

#endif

TEST(Process, TheChildLeadsAProcessGroupOfItsOwn) {
  const Report r = run_report(probe("report"));
  EXPECT_EQ(r.pgid, r.pid);
  EXPECT_NE(r.pgid, static_cast<long>(::getpgrp()));
}

TEST(Process, WhatTheChildLeavesInItsGroupIsEndedWithTheRun) {
  const trov::Output output = trov::run(probe("linger"));
  ASSERT_TRUE(output.status.success());
  const auto lingering = static_cast<pid_t>(std::stol(std::string(output.out.view())));
  EXPECT_TRUE(selftest::ends_soon(lingering)) << "the child's child, which closed its streams, still runs";
}

// A process ignoring SIGCHLD has its children reaped by the system: their
// status is lost, so starting one is refused with a reason.
TEST(Process, RefusesToStartWhileSigchldIsIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  std::string what;
  try {
    static_cast<void>(trov::run(probe("exit")));
  } catch (const std::system_error& e) {
    what = e.what();
  }
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_THAT(what, HasSubstr("this process ignores SIGCHLD"));
  EXPECT_EQ(trov::run(probe("exit")).status, trov::ExitStatus::exited(0)) << "restored, it works again";
}

// A hanging child that ignores the polite signals and has a child of its
// own, and the pids it reports once both run.
struct Hang {
  trov::TempDir dir = trov::TempDir::create();
  std::filesystem::path ready = dir.path() / "pids";
  trov::Command command() const { return std::move(probe("hang").arg(ready.string())); }
  void expect_all_gone() const {
    for (const pid_t pid : selftest::read_pids(ready)) EXPECT_TRUE(selftest::ends_soon(pid)) << pid << " still runs";
  }
};

// A handler installed without SA_RESTART (a profiler's SIGPROF, say) makes
// a wait the run is in fail with EINTR; here a signal comes every 100 us
// while each run lasts. Every wait is made again, and each run ends as it
// would have, with its status and every byte.
TEST(Process, SignalsThatInterruptItsWaitsChangeNothing) {
  struct sigaction handler {};
  handler.sa_handler = [](int) {};
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &old), 0);
  const std::string input(std::size_t{4} << 20U, 'i');  // more than the pipes hold at once
  // Closes its streams at once and exits a moment later, so that the run
  // waits for the exit alone.
  const auto closer = [] {
    return std::move(trov::Command("/bin/sh").arg("-c").arg("exec >&- 2>&- <&-; sleep 0.2; exit 3"));
  };
  trov::StopSource stop;  // never requested: a stop that can come is waited for too
  const struct {
    const char* shows;
    trov::Command command;
    trov::RunLimits limits;
  } cases[] = {
      {"input fed and echoed", std::move(probe("echo").input(input)), {}},
      {"input fed and echoed with a stop that can come", std::move(probe("echo").input(input)),
       {stop.get_token(), std::nullopt}},
      {"the exit waited for alone", closer(), {}},
      {"the exit waited for with a stop that can come", closer(), {stop.get_token(), std::nullopt}},
      {"the exit waited for before a time limit", closer(), {{}, std::chrono::seconds(60)}},
  };
  std::vector<std::string> outcomes;
  std::string timed_out;
  const Hang hang;
  {
    const pthread_t target = ::pthread_self();
    std::atomic<bool> done{false};
    const selftest::JoinedThread signaller([&] {
      while (!done) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    for (const auto& c : cases) {
      try {
        const trov::Output output = trov::run(c.command, c.limits);
        outcomes.push_back(output.status.to_string() + ", " + std::to_string(output.out.size()) + " bytes" +
                           (output.out.view() == c.command.input() ? "" : " (not the input)"));
      } catch (const std::exception& e) {
        outcomes.push_back(e.what());
      }
    }
    try {
      static_cast<void>(trov::run(hang.command(), {{}, std::chrono::milliseconds(300)}));
    } catch (const trov::TimedOut& e) {
      timed_out = e.output().status.to_string();
    } catch (const std::exception& e) {
      timed_out = e.what();
    }
    done = true;
  }
  ::sigaction(SIGUSR1, &old, nullptr);
  const std::string echoed = "exit status: 0, " + std::to_string(input.size()) + " bytes";
  const std::string exited = "exit status: 3, 0 bytes";
  EXPECT_THAT(outcomes, ElementsAre(echoed, echoed, exited, exited, exited));
  EXPECT_EQ(timed_out, "signal: 9 (SIGKILL)");
  hang.expect_all_gone();
}

TEST(ProcessLimits, AStopEndsTheChildAndEverythingItStarted) {
  const Hang hang;
  trov::StopSource stop;
  selftest::JoinedThread stopper([&] {
    if (selftest::wait_for_file(hang.ready)) stop.request_stop();
  });
  try {
    static_cast<void>(trov::run(hang.command(), {stop.get_token(), std::nullopt}));
    ADD_FAILURE() << "the run returned";
  } catch (const trov::Interrupted& e) {
    EXPECT_TRUE(e.child_ended());
  }
  ASSERT_EQ(selftest::read_pids(hang.ready).size(), 2U);
  hang.expect_all_gone();
}

TEST(ProcessLimits, AStopRequestedBeforehandStartsNothing) {
  const Hang hang;
  trov::StopSource stop;
  stop.request_stop();
  try {
    static_cast<void>(trov::run(hang.command(), {stop.get_token(), std::nullopt}));
    ADD_FAILURE() << "the run returned";
  } catch (const trov::Interrupted& e) {
    EXPECT_FALSE(e.child_ended());
  }
  EXPECT_FALSE(std::filesystem::exists(hang.ready)) << "a child was started";
}

TEST(ProcessLimits, ATimeLimitEndsTheChildAndKeepsWhatItPrinted) {
  const Hang hang;
  try {
    static_cast<void>(trov::run(hang.command(), {{}, std::chrono::milliseconds(300)}));
    ADD_FAILURE() << "the run returned";
  } catch (const trov::TimedOut& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
    EXPECT_EQ(e.limit(), std::chrono::milliseconds(300));
    EXPECT_EQ(e.output().out.view(), "started\n");
    EXPECT_EQ(e.output().err.view(), "working\n");
    EXPECT_EQ(e.output().status.signal(), SIGKILL);
    EXPECT_THAT(e.what(), HasSubstr("was still running after its time limit of 0.3 s"));
  }
  hang.expect_all_gone();
}

TEST(ProcessLimits, ATimeLimitAlsoCoversAChildThatClosedItsStreams) {
  // The streams end at once, the child lives on: the wait for its exit
  // must honour the limit as well.
  trov::Command sleeper("/bin/sh");
  sleeper.arg("-c").arg("exec >&- 2>&- <&-; exec sleep 30");
  try {
    static_cast<void>(trov::run(sleeper, {{}, std::chrono::milliseconds(200)}));
    ADD_FAILURE() << "the run returned";
  } catch (const trov::TimedOut& e) {
    // Nothing holds the output once the child closed it: the message must
    // not say that something does.
    EXPECT_THAT(e.ended(), Not(HasSubstr("its output open")));
  }
}

#ifdef __linux__
// The pipes `pid` holds open, by inode ("pipe:[4242]" in /proc/PID/fd).
std::vector<std::string> pipes_of(const std::string& pid) {
  std::vector<std::string> pipes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && target.starts_with("pipe:")) pipes.push_back(target);
  }
  return pipes;
}

// A run on a thread of its own, with a stop of its own that ends it if the
// test fails before it does.
class RunThread {
 public:
  RunThread(trov::Command command, std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
            trov::RunWatch* watch = nullptr)
      : thread_([this, command = std::move(command), timeout, watch] {
          try {
            output_ = trov::run(command, {stop_.get_token(), timeout, watch});
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;
  ~RunThread() { stop(); }

  void stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the end: what the run returned, or rethrows what it threw.
  trov::Output finish() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    return std::move(*output_);
  }

 private:
  trov::StopSource stop_;
  std::optional<trov::Output> output_;
  std::exception_ptr error_;
  std::thread thread_;
};

// Processes outside the run that hold its tool's standard output open, as
// another user's process given the pipe would: each opens the tool's own
// end through /proc, and takes the name `name`. Started on threads of this
// process, so that no sweep of the run's touches them; ended when they go.
class Holders {
 public:
  Holders(pid_t tool, std::size_t count, const std::filesystem::path& dir, const std::string& name = "probe")
      : name_(name) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::filesystem::path file = dir / ("holder-" + std::to_string(i));
      files_.push_back(file);
      runs_.push_back(std::make_unique<RunThread>(
          std::move(probe("hold").arg("/proc/" + std::to_string(tool) + "/fd/1").arg(file.string()).arg(name))));
    }
    for (const auto& file : files_) {
      if (!selftest::wait_for_file(file)) ADD_FAILURE() << "a holder never opened the output";
    }
  }
  // "process 4242 (probe)" for each, in ascending order; "process 4242"
  // without a name.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<pid_t> pids;
    for (const auto& file : files_) {
      for (const pid_t pid : selftest::read_pids(file)) pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    std::vector<std::string> names;
    for (const pid_t pid : pids) {
      names.push_back("process " + std::to_string(pid) + (name_.empty() ? "" : " (" + name_ + ")"));
    }
    return names;
  }
  void end() {
    for (auto& run : runs_) run->stop();
  }

 private:
  std::string name_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::unique_ptr<RunThread>> runs_;
};

// "A", "A and B", "A, B and C", as the messages list processes.
std::string listing(const std::vector<std::string>& names) {
  if (names.size() == 1) return names[0];
  if (names.size() == 2) return names[0] + " and " + names[1];
  return names[0] + ", " + names[1] + " and " + names[2];
}

// A shell that writes its id to `pid_file` (whole, once there), then runs
// `then`, which finds further arguments from $1 on.
trov::Command says_its_id(const std::filesystem::path& pid_file, const std::string& then) {
  trov::Command tool("/bin/sh");
  tool.arg("-c").arg("echo $$ >\"$0.partial\" && mv \"$0.partial\" \"$0\" && " + then).arg(pid_file.string());
  return tool;
}


// How many hold the output, and the name each takes (a process may take
// none: it is then named by its id alone).
struct Held {
  std::size_t count;
  const char* name;
  const char* test_name;
};

void PrintTo(const Held& h, std::ostream* os) { *os << h.test_name; }

class HeldOutput : public ::testing::TestWithParam<Held> {};

// A run cut short at its time limit whose output others still hold: the
// message names each of them, one, two or three, by id and name (by id
// alone where it has none).
TEST_P(HeldOutput, TheTimeLimitMessageNamesEachProcessThatHoldsIt) {
  if (const std::string why = selftest::no_proc(); !why.empty()) GTEST_SKIP() << why;
  const std::size_t count = GetParam().count;
  // The limit must come once every holder has opened the output: should it
  // come first (a busy machine), the run is made again with a longer one.
  for (auto limit = std::chrono::milliseconds(500); limit <= std::chrono::seconds(16); limit *= 2) {
    const Hang hang;
    const auto began = std::chrono::steady_clock::now();
    RunThread run(hang.command(), limit);
    ASSERT_TRUE(selftest::wait_for_file(hang.ready));
    const std::vector<pid_t> ids = selftest::read_pids(hang.ready);
    ASSERT_EQ(ids.size(), 2U);
    Holders holders(ids[0], count, hang.dir.path(), GetParam().name);
    const bool in_time = std::chrono::steady_clock::now() < began + limit;
    std::string ended;
    try {
      static_cast<void>(run.finish());
      ADD_FAILURE() << "the run returned";
    } catch (const trov::TimedOut& e) {
      ended = e.ended();
    }
    if (!in_time) continue;
    EXPECT_EQ(ended, "with its process group, but not " + listing(holders.names()) + ", which " +
                         (count == 1 ? "holds" : "hold") + " its output open");
    return;
  }
  ADD_FAILURE() << "no holder opened the output within 16 s";
}

// The notice of a run whose tool has exited names each process that still
// holds its output, one, two or three.
TEST_P(HeldOutput, TheNoticeNamesEachProcessThatHoldsIt) {
  if (const std::string why = selftest::no_proc(); !why.empty()) GTEST_SKIP() << why;
  const std::size_t count = GetParam().count;
  const trov::TempDir dir = trov::TempDir::create();
  const std::filesystem::path pid_file = dir.path() / "tool";
  const std::filesystem::path go = dir.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Says its id, then waits, with no child of its own, until the test
  // opens and closes the FIFO `go`.
  trov::Command tool = says_its_id(pid_file, "read -r line <\"$1\"; exit 0");
  tool.arg(go.string());
  trov::RunWatch watch;
  RunThread run(tool, std::nullopt, &watch);
  ASSERT_TRUE(selftest::wait_for_file(pid_file));
  const std::vector<pid_t> ids = selftest::read_pids(pid_file);
  ASSERT_EQ(ids.size(), 1U);
  Holders holders(ids[0], count, dir.path(), GetParam().name);
  {
    const int release = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(release, 0);
    ::close(release);
  }
  std::string now;
  for (int i = 0; i < 6000 && now.find(" exited ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = watch.describe();
  }
  EXPECT_EQ(now, "sh exited (exit status: 0), but " + listing(holders.names()) +
                     (count == 1 ? " still holds" : " still hold") + " its output open");
  holders.end();
  EXPECT_EQ(run.finish().status, trov::ExitStatus::exited(0));
}

INSTANTIATE_TEST_SUITE_P(ProcessLimits, HeldOutput,
                         ::testing::Values(Held{1, "probe", "1_holders"}, Held{2, "probe", "2_holders"},
                                           Held{3, "probe", "3_holders"}, Held{1, "", "1_holders_without_a_name"}),
                         [](const auto& info) { return std::string(info.param.test_name); });

// A holder outside the run that goes on writing to the output after the
// time limit: the run reads what it writes while it waits for the end, and
// still names it as the one that holds the output.
TEST(ProcessLimits, AHolderThatGoesOnWritingIsNamedAtTheTimeLimit) {
  if (const std::string why = selftest::no_proc(); !why.empty()) GTEST_SKIP() << why;
  for (auto limit = std::chrono::milliseconds(500); limit <= std::chrono::seconds(16); limit *= 2) {
    const Hang hang;
    const auto began = std::chrono::steady_clock::now();
    RunThread run(hang.command(), limit);
    ASSERT_TRUE(selftest::wait_for_file(hang.ready));
    const std::vector<pid_t> ids = selftest::read_pids(hang.ready);
    ASSERT_EQ(ids.size(), 2U);
    // Opens the tool's output before it says its id, then writes a line
    // every 10 ms; its sleeps write nowhere.
    const std::filesystem::path said = hang.dir.path() / "writer";
    trov::Command writer("/bin/sh");
    writer.arg("-c")
        .arg("exec >\"$1\" && echo $$ >\"$0.partial\" && mv \"$0.partial\" \"$0\" && "
             "while :; do echo more; sleep 0.01 >/dev/null; done")
        .arg(said.string())
        .arg("/proc/" + std::to_string(ids[0]) + "/fd/1");
    RunThread writing(writer);
    ASSERT_TRUE(selftest::wait_for_file(said));
    const std::vector<pid_t> writer_id = selftest::read_pids(said);
    ASSERT_EQ(writer_id.size(), 1U);
    const bool in_time = std::chrono::steady_clock::now() < began + limit;
    std::string ended;
    try {
      static_cast<void>(run.finish());
      ADD_FAILURE() << "the run returned";
    } catch (const trov::TimedOut& e) {
      ended = e.ended();
    }
    writing.stop();
    if (!in_time) continue;
    EXPECT_EQ(ended, "with its process group, but not process " + std::to_string(writer_id[0]) +
                         " (sh), which holds its output open");
    return;
  }
  ADD_FAILURE() << "the writer never opened the output within 16 s";
}

// How a run ends, for what must hold after every end.
enum class RunEnd { returns, time_limit, stop };

void PrintTo(RunEnd end, std::ostream* os) {
  *os << (end == RunEnd::returns ? "returns" : end == RunEnd::time_limit ? "time_limit" : "stop");
}

class AfterTheRun : public ::testing::TestWithParam<RunEnd> {};

// However a run ends, its child is reaped (no zombie is left to this
// process) and the watch names no process: a notice given after the end
// would call a reaped child still running.
TEST_P(AfterTheRun, TheChildIsReapedAndTheWatchNamesNothing) {
  trov::RunWatch watch;
  pid_t child = -1;
  if (GetParam() == RunEnd::returns) {
    trov::Command says("/bin/sh");
    says.arg("-c").arg("echo $$");
    const trov::Output output = trov::run(says, {{}, std::nullopt, &watch});
    ASSERT_EQ(output.status, trov::ExitStatus::exited(0));
    child = static_cast<pid_t>(std::stol(std::string(output.out.view())));
  } else if (GetParam() == RunEnd::stop) {
    const Hang hang;
    trov::StopSource stop;
    {
      selftest::JoinedThread stopper([&] {
        if (selftest::wait_for_file(hang.ready)) stop.request_stop();
      });
      EXPECT_THROW(static_cast<void>(trov::run(hang.command(), {stop.get_token(), std::nullopt, &watch})),
                   trov::Interrupted);
    }
    const std::vector<pid_t> ids = selftest::read_pids(hang.ready);
    ASSERT_EQ(ids.size(), 2U);
    child = ids[0];
  } else {
    // The limit must come once the child has said its id.
    for (auto limit = std::chrono::milliseconds(300); child < 0 && limit <= std::chrono::seconds(16); limit *= 2) {
      const Hang hang;
      EXPECT_THROW(static_cast<void>(trov::run(hang.command(), {{}, limit, &watch})), trov::TimedOut);
      if (const std::vector<pid_t> ids = selftest::read_pids(hang.ready); ids.size() == 2) child = ids[0];
    }
    ASSERT_GT(child, 0) << "the child never said its id within 16 s";
  }
  EXPECT_EQ(watch.describe(), "");
  errno = 0;
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "the child was left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(ProcessLimits, AfterTheRun,
                         ::testing::Values(RunEnd::returns, RunEnd::time_limit, RunEnd::stop),
                         [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

// What the tool does once it has said its id, and the notice's clause
// about it then (PID, if there, standing for that id).
struct ToolState {
  const char* name;
  const char* then;
  const char* clause;
  bool exited;  // then the clause goes on to what still holds the output
};

void PrintTo(const ToolState& c, std::ostream* os) { *os << c.name; }

class Notice : public ::testing::TestWithParam<ToolState> {};

// A notice tells a tool that still runs from one that has exited, and how
// it ended: by its exit status or by a signal.
TEST_P(Notice, TellsHowTheToolStands) {
  const ToolState& c = GetParam();
  const trov::TempDir dir = trov::TempDir::create();
  const std::filesystem::path pid_file = dir.path() / "tool";
  const trov::Command tool = says_its_id(pid_file, c.then);
  trov::RunWatch watch;
  RunThread run(tool, std::nullopt, &watch);
  ASSERT_TRUE(selftest::wait_for_file(pid_file));
  const std::vector<pid_t> ids = selftest::read_pids(pid_file);
  ASSERT_EQ(ids.size(), 1U);
  std::string clause = c.clause;
  if (const std::size_t at = clause.find("PID"); at != std::string::npos) clause.replace(at, 3, std::to_string(ids[0]));
  std::string now = watch.describe();
  for (int i = 0; i < 6000 && c.exited && now.find(" exited ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = watch.describe();
  }
  if (c.exited) {
    // Who holds it is named where /proc tells, else "something it started".
    EXPECT_TRUE(now.starts_with(clause) && now.ends_with(" still holds its output open")) << now;
  } else {
    EXPECT_EQ(now, clause);
  }
  run.stop();
}

INSTANTIATE_TEST_SUITE_P(
    ProcessLimits, Notice,
    ::testing::Values(ToolState{"running", "exec sleep 30", "sh (process PID) is still running", false},
                      ToolState{"exited", "sleep 30 & exit 3", "sh exited (exit status: 3), but ", true},
                      ToolState{"killed", "sleep 30 & kill -9 $$", "sh exited (signal: 9 (SIGKILL)), but ", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop while the child runs on with both outputs closed: the wait for
// its exit heeds the stop, as it heeds a time limit.
TEST(ProcessLimits, AStopAlsoCoversAChildThatClosedItsStreams) {
  // /proc tells when the run has closed its ends.
  if (const std::string why = selftest::no_proc(); !why.empty()) GTEST_SKIP() << why;
  trov::Command sleeper("/bin/sh");
  sleeper.arg("-c").arg("exec >&- 2>&- <&-; exec sleep 20");
  trov::RunWatch watch;
  RunThread run(sleeper, std::nullopt, &watch);
  // Once the run has closed its ends of the child's outputs, it waits for
  // the exit alone.
  std::vector<std::string> outputs;
  for (int i = 0; i < 6000 && outputs.empty(); ++i) {
    {
      const std::lock_guard lock(watch.state().mutex);
      for (const auto& [device, inode] : watch.state().pipes) outputs.push_back("pipe:[" + std::to_string(inode) + "]");
    }
    if (outputs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(outputs.size(), 2U);
  const auto still_read = [&] {
    const std::vector<std::string> open = pipes_of("self");
    return std::any_of(outputs.begin(), outputs.end(),
                       [&](const std::string& p) { return std::find(open.begin(), open.end(), p) != open.end(); });
  };
  for (int i = 0; i < 6000 && still_read(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(still_read());
  const auto asked = std::chrono::steady_clock::now();
  run.stop();
  try {
    static_cast<void>(run.finish());
    ADD_FAILURE() << "the run returned after "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count()
                  << " s, when the child exited, instead of at the stop";
  } catch (const trov::Interrupted& e) {
    EXPECT_TRUE(e.child_ended());
  }
}
#endif

#ifdef __linux__
// Where the driver of the test below leaves what it found.
const std::filesystem::path* untold_dir = nullptr;

void leaves_a_helper() {
  static_cast<void>(trov::run(std::move(probe("daemon").arg("closed").arg((*untold_dir / "helper-1").string()))));
}

void leaves_a_helper_and_hangs() {
  trov::Command tool("/bin/sh");
  tool.arg("-c").arg("\"$0\" daemon closed \"$1\" >/dev/null && exec sleep 30").arg(TROV_PROBE).arg((*untold_dir / "helper-2").string());
  try {
    static_cast<void>(trov::run(tool));
  } catch (const trov::TimedOut& e) {
    trov::write_file(*untold_dir / "ended", e.ended());
  }
}

constexpr int kNoNamespace = 7;

// An empty tmpfs over /proc, for this process and what it starts alone:
// the mounts are made private first.
bool hide_proc() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/proc", "tmpfs", 0, "size=16k") == 0;
}

// In a copy of this process: a mount namespace with nothing on /proc, a
// reaper, and a child of its own started before any run, whose id this
// returns.
pid_t without_proc_with_an_older_child() {
  if (!hide_proc()) ::_exit(kNoNamespace);
  trov::platform::prepare_process();
  const pid_t older = ::fork();
  if (older == 0) {
    for (;;) ::pause();
  }
  return older;
}

// Runs `drive` in a copy of this process: the copy's wait status.
int status_of_driver(void (*drive)(const std::filesystem::path&), const std::filesystem::path& dir) {
  const pid_t driver = ::fork();
  if (driver < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (driver == 0) drive(dir);
  int status = 0;
  while (::waitpid(driver, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// There, as the suite's runner would: two tests whose tools each leave a
// helper outside their group, the second cut short by the time limit.
[[noreturn]] void drive_without_proc(const std::filesystem::path& dir) {
  const pid_t older = without_proc_with_an_older_child();
  trov::write_file(dir / "older", std::to_string(older));
  untold_dir = &dir;
  const trov::test::Entry table[] = {
      {"leaves_a_helper", false, {}, false, trov::test::Kind::integration,
       trov::test::position_of("t.cpp", 1, 1, "leaves_a_helper"), &leaves_a_helper},
      {"leaves_a_helper_and_hangs", false, {}, false, trov::test::Kind::integration,
       trov::test::position_of("t.cpp", 2, 1, "leaves_a_helper_and_hangs"), &leaves_a_helper_and_hangs}};
  trov::test::StringSink out;
  trov::test::StringSink err;
  const int status = trov::test::run(table, {"--test-threads", "1", "--timeout", "0.5"}, {out, err, false}, "driver");
  trov::write_file(dir / "err", err.text());
  ::_exit(status == 0 ? 0 : 1);
}

// Without /proc, a process that had a child of its own before a run cannot
// tell what came back from the run from that child: it ends neither, says
// so once a run on stderr, and the time-limit message says what was not
// ended.
TEST(ProcessLimits, WithoutProcAnOlderChildIsNeverTakenForWhatCameBack) {
  if (const std::string why = selftest::no_reaper(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hide /proc in a mount namespace";
  const trov::TempDir dir = trov::TempDir::create();
  const int status = status_of_driver(drive_without_proc, dir.path());
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "the system refuses a mount namespace";
  ASSERT_TRUE(WIFEXITED(status)) << "the driver died";
  std::vector<pid_t> left;
  for (const char* name : {"older", "helper-1", "helper-2"}) {
    const std::vector<pid_t> pids = selftest::read_pids(dir.path() / name);
    ASSERT_EQ(pids.size(), 1U) << name;
    left.push_back(pids[0]);
  }
  for (const pid_t pid : left) EXPECT_FALSE(selftest::process_gone(pid)) << pid << " was ended";
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  std::ifstream err(dir.path() / "err");
  const std::string said{std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()};
  EXPECT_EQ(said,
            "warning: without /proc, what a tool left running outside its process group cannot be told from the "
            "processes this one started before, so it was not ended\n");
  std::ifstream ended(dir.path() / "ended");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ended), std::istreambuf_iterator<char>()),
            "with its process group, but not what it started outside the group, which without /proc cannot be told "
            "from the processes this one started before");
}

// Refused the reaper, a run finds what escaped its tool's group in /proc by
// the variables it gave the tool, and ends it there. A helper it killed
// counts as ended as soon as it is a zombie, which its parent (here this
// test, a subreaper busy waiting for the driver) reaps when it will: not
// named as a process that would not end, nor waited for.
[[noreturn]] void drive_refused(const std::filesystem::path& dir) {
  if (!refused_calls::refuse_prctl(PR_SET_CHILD_SUBREAPER, EPERM)) ::_exit(kNoNamespace);
  trov::platform::prepare_process();
  int status = 1;
  try {
    const trov::Output output = trov::run(std::move(
        probe("helpers").arg("2").arg("side").arg((dir / "helpers").string()).env("TROV_RUN_MARK", dir.string())));
    std::string notes;
    for (const std::string& note : trov::platform::take_left_running_notes()) notes += note + "\n";
    trov::write_file(dir / "notes", notes);
    status = output.status.success() ? 0 : 1;
  } catch (...) {
  }
  ::_exit(status);
}

TEST(ProcessLimits, RefusedTheReaperAnEndedHelperNotYetReapedCountsAsEnded) {
  if (const std::string why = selftest::no_reaper(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = selftest::no_proc(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL), 0);
  // Not a reaper for the cases that run after it in this process.
  struct Reset {
    ~Reset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL); }
  } const reset;
  const trov::TempDir dir = trov::TempDir::create();
  const pid_t driver = ::fork();
  ASSERT_GE(driver, 0);
  if (driver == 0) drive_refused(dir.path());
  int status = 0;
  ASSERT_EQ(::waitpid(driver, &status, 0), driver);
  const std::vector<pid_t> helpers = selftest::read_pids(dir.path() / "helpers");
  // Each helper, the child of this reaper since its starter exited, was
  // killed: its status waits here.
  for (const pid_t pid : helpers) {
    int helper = 0;
    const bool ended = ::waitpid(pid, &helper, WNOHANG) == pid;
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(ended && WIFSIGNALED(helper) && WTERMSIG(helper) == SIGKILL) << "helper " << pid << " was not ended";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "needs a seccomp filter, to refuse the reaper: " << std::strerror(errno);
  }
  ASSERT_EQ(status, 0) << "the driver's run failed";
  EXPECT_EQ(helpers.size(), 2U);
  std::ifstream notes(dir.path() / "notes");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), std::istreambuf_iterator<char>()), "");
}

// Refused the reaper, a run ends by its marks only what started since it
// began with every one of them: not a process that carried them before,
// and for a run without marks (its command changes no variable), nothing,
// as nothing tells its tool's processes from a bystander's, started
// meanwhile by another process. What would not end (its kill refused) is
// named as left running once it has had its two seconds to go, also when it
// started in the run's first tick (its tool starts it at once, with no
// bystander to wait for).
struct Marking {
  const char* name;
  bool marks;
  bool unkillable;
};

void PrintTo(const Marking& m, std::ostream* os) { *os << m.name; }

// Where the driver of the test below leaves what it found: "helper: ended"
// (or "runs"), "older: runs" and what was said for a run with marks.
[[noreturn]] void drive_marked(const std::filesystem::path& dir, const Marking& m) {
  const bool marks = m.marks;
  if (!refused_calls::refuse_prctl(PR_SET_CHILD_SUBREAPER, EPERM) ||
      (m.unkillable && !refused_calls::refuse_call(SYS_kill, EPERM))) {
    ::_exit(kNoNamespace);
  }
  trov::platform::prepare_process();
  const std::string mark = "TROV_RUN_MARK=" + dir.string();
  std::string found;
  try {
    pid_t older = 0;
    if (marks) {
      const std::string file = (dir / "older").string();
      older = ::fork();
      if (older == 0) {
        const char* argv[] = {TROV_PROBE, "hold", "/dev/null", file.c_str(), nullptr};
        const char* envp[] = {mark.c_str(), nullptr};
        ::execve(TROV_PROBE, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(127);
      }
      // Started a few ticks before the run, the unit of a start time.
      if (!selftest::wait_for_file(file)) throw std::runtime_error("the older process never ran");
      std::this_thread::sleep_for(std::chrono::microseconds(3'000'000 / ::sysconf(_SC_CLK_TCK)));
    }
    // The tool waits for the bystander, so that it starts while the run goes on.
    trov::Command tool("/bin/sh");
    tool.arg("-c")
        .arg(": >\"$1\"; while [ ! -e \"$2\" ]; do sleep 0.01; done; exec \"$0\" helpers 1 side \"$3\"")
        .arg(TROV_PROBE)
        .arg((dir / "tool-runs").string())
        .arg((dir / "bystander").string())
        .arg((dir / "helpers").string());
    if (m.unkillable) tool = std::move(probe("helpers").arg("1").arg("side").arg((dir / "helpers").string()));
    if (marks) tool.env("TROV_RUN_MARK", dir.string());
    const auto start = std::chrono::steady_clock::now();
    if (!trov::run(tool).status.success()) throw std::runtime_error("the tool failed");
    const auto waited = std::chrono::steady_clock::now() - start;
    if (marks) {
      const std::vector<pid_t> helper = selftest::read_pids(dir / "helpers");
      siginfo_t info{};
      const bool runs =
          ::waitid(P_PID, static_cast<id_t>(older), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
      found = std::string("helper: ") + (helper.size() == 1 && selftest::process_gone(helper[0]) ? "ended" : "runs") +
              "; older: " + (runs ? "runs" : "gone") + "; said: ";
      for (const std::string& note : trov::platform::take_left_running_notes()) found += note + "; ";
      // What is not a child is given two seconds to be gone: a lower bound
      // only, as how much longer the run takes depends on the machine.
      if (m.unkillable) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
        found += waited >= std::chrono::seconds(2) ? std::string("given: 2 s or more; ")
                                                   : "given: only " + std::to_string(ms) + " ms; ";
      }
      ::kill(older, SIGKILL);
    }
  } catch (const std::exception& e) {
    found = std::string("failed: ") + e.what() + "; ";
  }
  trov::write_file(dir / "found", found);
  ::_exit(0);
}

class Marked : public ::testing::TestWithParam<Marking> {};

TEST_P(Marked, RefusedTheReaperARunEndsOnlyWhatStartedSinceWithItsMarks) {
  const Marking& m = GetParam();
  if (const std::string why = selftest::no_proc(); !why.empty()) GTEST_SKIP() << why;
  const trov::TempDir dir = trov::TempDir::create();
  const pid_t driver = ::fork();
  ASSERT_GE(driver, 0);
  if (driver == 0) drive_marked(dir.path(), m);
  pid_t bystander = 0;
  if (!m.unkillable && selftest::wait_for_file(dir.path() / "tool-runs")) {
    bystander = ::fork();
    if (bystander == 0) {
      for (;;) ::pause();
    }
    trov::write_file(dir.path() / "bystander.partial", std::to_string(bystander));
    std::filesystem::rename(dir.path() / "bystander.partial", dir.path() / "bystander");
  }
  int status = 0;
  ASSERT_EQ(::waitpid(driver, &status, 0), driver);
  const bool runs = bystander > 0 && ::waitpid(bystander, nullptr, WNOHANG) == 0;
  if (bystander > 0) {
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
  }
  const std::vector<pid_t> helper = selftest::read_pids(dir.path() / "helpers");
  for (const char* file : {"helpers", "older"}) {
    for (const pid_t pid : selftest::read_pids(dir.path() / file)) ::kill(pid, SIGKILL);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "needs a seccomp filter, to refuse the reaper and kill";
  }
  std::ifstream in(dir.path() / "found");
  const std::string found{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string said;
  if (m.unkillable && helper.size() == 1) {
    said = "warning: process " + std::to_string(helper[0]) + " (probe), which " + TROV_PROBE +
           " started, would not end and is left running; ";
  }
  if (m.unkillable) said += "given: 2 s or more; ";
  const std::string ran = m.unkillable ? "" : std::string("bystander: ") + (runs ? "runs" : "gone");
  EXPECT_EQ(found + ran, std::string(m.marks ? std::string("helper: ") + (m.unkillable ? "runs" : "ended") +
                                                   "; older: runs; said: " + said
                                             : "") +
                             (m.unkillable ? "" : "bystander: runs"));
}

INSTANTIATE_TEST_SUITE_P(ProcessLimits, Marked,
                         ::testing::Values(Marking{"without_marks", false, false}, Marking{"with_marks", true, false},
                                           Marking{"with_marks_unkillable", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the driver of the test below leaves what it found: a file per run.
// Without /proc it makes the first run alone: the helpers it leaves are
// then children older than any later run, which leaves them be.
[[noreturn]] void drive_unkillable(const std::filesystem::path& dir, bool without_proc) {
  if (without_proc && !hide_proc()) ::_exit(kNoNamespace);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0 || !refused_calls::refuse_call(SYS_kill, EPERM)) {
    ::_exit(kNoNamespace);
  }
  const auto notes = [] {
    std::string text;
    for (const std::string& note : trov::platform::take_left_running_notes()) text += note + "\n";
    return text;
  };
  try {
    // Two helpers, then one more at once: a sweep in the same tick finds
    // the first two again, and they are not said again.
    for (const char* run : {"2", "1"}) {
      const std::string file = (dir / (std::string("helpers-") + run)).string();
      static_cast<void>(trov::run(std::move(probe("helpers").arg(run).arg("side").arg(file))));
      trov::write_file(dir / (std::string("notes-") + run), notes());
      if (without_proc) ::_exit(0);
    }
    // Three ticks on, a helper that holds the output keeps the run going
    // to its time limit; the message names it, once.
    std::this_thread::sleep_for(std::chrono::microseconds(3'000'000 / ::sysconf(_SC_CLK_TCK)));
    try {
      static_cast<void>(trov::run(std::move(probe("daemon").arg("held").arg((dir / "helpers-held").string())),
                                  {{}, std::chrono::milliseconds(300), nullptr}));
    } catch (const trov::TimedOut& e) {
      trov::write_file(dir / "ended", e.ended());
    }
  } catch (const std::exception& e) {
    trov::write_file(dir / "failed", e.what());
  }
  ::_exit(0);
}

// The process a message names: "process 4242 (probe)", or without /proc
// to read its name from, "process 4242".
std::string named(pid_t pid, bool without_proc) {
  return "process " + std::to_string(pid) + (without_proc ? "" : " (probe)");
}

std::string named(const std::filesystem::path& file) {
  const std::vector<pid_t> pids = selftest::read_pids(file);
  return pids.size() == 1 ? named(pids[0], false) : "no single helper in " + file.string();
}

std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Unkillable : public ::testing::TestWithParam<bool> {};

// What would not end (its kill refused, as a seccomp filter may) is left
// running and said so: each run's helpers once, in one line, and a run cut
// short at its time limit names them in its message; found through /proc,
// or without it by asking about each id.
TEST_P(Unkillable, WhatWouldNotEndIsNamedOnceAsLeftRunning) {
  const bool without_proc = GetParam();
  if (const std::string why = selftest::no_reaper(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = selftest::no_proc(); !why.empty()) GTEST_SKIP() << why;
  if (without_proc && ::geteuid() != 0) GTEST_SKIP() << "needs root, to hide /proc in a mount namespace";
  // Once something would not end, the search without /proc asks about each
  // of the four million ids, each call one for a sanitizer to intercept.
  if (without_proc && selftest::kSanitized) {
    GTEST_SKIP() << "a sanitizer makes the search through every id too slow (and LeakSanitizer fails a "
                    "multi-threaded program's exit without /proc)";
  }
  const trov::TempDir dir = trov::TempDir::create();
  const pid_t driver = ::fork();
  ASSERT_GE(driver, 0);
  if (driver == 0) drive_unkillable(dir.path(), without_proc);
  int status = 0;
  ASSERT_EQ(::waitpid(driver, &status, 0), driver);
  std::vector<pid_t> helpers;
  for (const char* file : {"helpers-2", "helpers-1", "helpers-held"}) {
    for (const pid_t pid : selftest::read_pids(dir.path() / file)) helpers.push_back(pid);
  }
  for (const pid_t pid : helpers) ::kill(pid, SIGKILL);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "needs a seccomp filter, to refuse kill, and a mount namespace without /proc";
  }
  ASSERT_EQ(text_of(dir.path() / "failed"), "");
  const std::vector<pid_t> first = selftest::read_pids(dir.path() / "helpers-2");
  ASSERT_EQ(first.size(), 2U);
  const std::string program = TROV_PROBE;
  // In the order the sweep came to them, which is not the order they started.
  const auto both = [&](pid_t one, pid_t other) {
    return "warning: " + named(one, without_proc) + " and " + named(other, without_proc) + ", which " + program +
           " started, would not end and are left running\n";
  };
  EXPECT_THAT(text_of(dir.path() / "notes-2"),
              ::testing::AnyOf(::testing::Eq(both(first[0], first[1])), ::testing::Eq(both(first[1], first[0]))));
  if (without_proc) return;
  EXPECT_EQ(text_of(dir.path() / "notes-1"), "warning: " + named(dir.path() / "helpers-1") + ", which " + program +
                                                 " started, would not end and is left running\n");
  EXPECT_EQ(text_of(dir.path() / "ended"),
            "with everything it started but " + named(dir.path() / "helpers-held") + ", which would not end");
}

INSTANTIATE_TEST_SUITE_P(ProcessLimits, Unkillable, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "without_proc" : "with_proc"); });

std::int64_t monotonic_ns() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// When this process was last told of a child's end (SIGCHLD), on the
// monotonic clock: seen as it comes, while a run keeps the process busy.
std::atomic<std::int64_t> last_child_end{0};

void note_child_end(int) {
  const int saved = errno;
  last_child_end = monotonic_ns();
  errno = saved;
}

// Where the driver of the test below leaves what it found: "refused" where
// ptrace is; otherwise "said", "held" and "given".
[[noreturn]] void drive_traced(const std::filesystem::path& dir) {
  if (!hide_proc() || ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0) ::_exit(kNoNamespace);
  struct sigaction action {};
  action.sa_handler = note_child_end;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
  const std::filesystem::path ids = dir / "traced";
  try {
    const std::int64_t start = monotonic_ns();
    const trov::Output output = trov::run(std::move(probe("traced").arg(ids.string())));
    // The tracer's end, which the sweep brings about once it has given up
    // on the traced helper, is the last a child tells of.
    const std::int64_t given_up_by = last_child_end;
    if (output.status.code() == 4U) {
      trov::write_file(dir / "refused", std::string(output.err.view()));
      ::_exit(0);
    }
    if (!output.status.success()) throw std::runtime_error("the tool failed: " + std::string(output.err.view()));
    std::string said;
    for (const std::string& note : trov::platform::take_left_running_notes()) said += note + "\n";
    trov::write_file(dir / "said", said);
    const std::vector<pid_t> pids = selftest::read_pids(ids);
    if (pids.size() != 2) throw std::runtime_error("the tool left no traced helper and tracer");
    // Once its tracer ended, the traced helper's end waits here, for the
    // sweep never asks again about what it gave up on.
    siginfo_t info{};
    const bool asked = ::waitid(P_PID, static_cast<id_t>(pids[0]), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    std::string held = "reaped in the sweep";
    if (asked && info.si_pid == 0) held = "runs";
    if (asked && info.si_pid == pids[0]) {
      held = info.si_code == CLD_KILLED && info.si_status == SIGKILL ? "killed, left to be reaped" : "ended otherwise";
    }
    trov::write_file(dir / "held", held);
    const std::int64_t waited = given_up_by - start;
    trov::write_file(dir / "given", waited >= 5'000'000'000 ? std::string("5 s or more")
                                                            : "only " + std::to_string(waited / 1'000'000) + " ms");
  } catch (const std::exception& e) {
    trov::write_file(dir / "failed", e.what());
  }
  // What is left of the two is this process's to end, the tracer first, so
  // that the end of the traced one comes back here to be collected.
  std::vector<pid_t> left = selftest::read_pids(ids);
  std::reverse(left.begin(), left.end());
  for (const pid_t pid : left) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::_exit(0);
}

// A child that would not end though its kill went through, as one stuck in
// the kernel: here a helper that came back to the reaper, traced by another
// that never waits for it, so that once killed it is a zombie only its
// tracer sees. The sweep without /proc gives it five seconds, names it once
// as left running, and asks about it no more, while the tracer beside it,
// found after it, ends as any helper does.
TEST(ProcessLimits, AKilledChildThatCannotBeReapedIsGivenItsWhileOnceAndNamedAsLeftRunning) {
  if (const std::string why = selftest::no_reaper(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hide /proc in a mount namespace";
  // The search without /proc asks about each of the four million ids, twice.
  if (selftest::kSanitized) {
    GTEST_SKIP() << "a sanitizer makes the search through every id too slow (and LeakSanitizer fails a "
                    "multi-threaded program's exit without /proc)";
  }
  const trov::TempDir dir = trov::TempDir::create();
  const pid_t driver = ::fork();
  ASSERT_GE(driver, 0);
  if (driver == 0) drive_traced(dir.path());
  int status = 0;
  ASSERT_EQ(::waitpid(driver, &status, 0), driver);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "needs a mount namespace without /proc, and the subreaper";
  }
  if (std::string refused = text_of(dir.path() / "refused"); !refused.empty()) {
    if (refused.back() == '\n') refused.pop_back();
    GTEST_SKIP() << "needs ptrace, to keep a killed process from its parent: " << refused;
  }
  ASSERT_EQ(status, 0);
  ASSERT_EQ(text_of(dir.path() / "failed"), "");
  const std::vector<pid_t> pids = selftest::read_pids(dir.path() / "traced");
  ASSERT_EQ(pids.size(), 2U);
  EXPECT_EQ(text_of(dir.path() / "said"), "warning: " + named(pids[0], true) + ", which " + std::string(TROV_PROBE) +
                                              " started, would not end and is left running\n");
  EXPECT_EQ(text_of(dir.path() / "held"), "killed, left to be reaped");
  // A lower bound only: how much longer it takes depends on the machine.
  EXPECT_EQ(text_of(dir.path() / "given"), "5 s or more");
}
#endif

TEST(ProcessLimits, LimitsOfTheThreadsScopeApplyToPlainRuns) {
  const Hang hang;
  {
    const trov::RunLimitsScope scope({{}, std::chrono::milliseconds(200)});
    EXPECT_THROW(static_cast<void>(trov::run(hang.command())), trov::TimedOut);
  }
  // Out of the scope, no limit: a quick child is untouched.
  EXPECT_TRUE(trov::run(probe("exit")).status.success());
}

#ifdef __linux__
// A start by fork leaves the caller waiting for the child's exec, where an
// emulator's fork may stall for good (qemu-user's now and then does). Here a
// tracer holds the child there: this process traces a copy of itself that
// runs the probe, so the child it forks stays stopped before its exec.
enum class HeldBy { time_limit, stop };
void PrintTo(HeldBy by, std::ostream* os) { *os << (by == HeldBy::time_limit ? "the time limit" : "a stop"); }

constexpr int kTimedOut = 3;
constexpr int kInterrupted = 4;
constexpr int kOtherEnd = 5;
constexpr int kNoTracing = 6;
constexpr int kNoFilter = 8;  // past kNoNamespace

// Makes `calls` fail with `error` for this thread and what it starts from
// now on, as a container's seccomp profile may. False where no filter can
// be installed.
bool refuse_calls(const std::vector<long>& calls, int error) {
#ifdef __x86_64__
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  const auto n = static_cast<unsigned char>(calls.size());
  unsigned char i = 0;
  for (const long call : calls) {
    const auto to_deny = static_cast<unsigned char>(n - i);
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), to_deny, 0));
    ++i;
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
  const sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0UL, 0UL) == 0;
#else
  static_cast<void>(calls);
  static_cast<void>(error);
  return false;
#endif
}

// Makes this thread's starts fall back to fork where the build starts
// children otherwise: clone3 (posix_spawn's) and vfork refused with EPERM.
bool refuse_clone3_and_vfork() {
#if defined(SYS_clone3) && defined(SYS_vfork)
  return refuse_calls({SYS_clone3, SYS_vfork}, EPERM);
#else
  return false;
#endif
}

struct HeldStart {
  int driver_exit = -1;  // -1: it did not end in time and was killed
  bool child_ended = false;
};

[[noreturn]] void drive_held_start(HeldBy by, bool make_it_fork) {
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kNoTracing);
  // kill rather than raise: scripts/mutants.sh's coverage build writes a
  // process's counters at its first raise, and only then.
  ::kill(::getpid(), SIGSTOP);
  const auto limit = std::chrono::milliseconds(300);
  trov::StopSource stop;
  std::thread stopper;
  if (by == HeldBy::stop) {
    stopper = std::thread([&] {
      std::this_thread::sleep_for(limit);
      stop.request_stop();
    });
  }
  // A signal whose handler does not restart calls, a third of the way to
  // the end: the wait for the exec is interrupted, and must go on.
  struct sigaction handler {};
  handler.sa_handler = [](int) {};
  ::sigaction(SIGUSR1, &handler, nullptr);
  const pthread_t waiter = ::pthread_self();
  std::thread nudger([&] {
    std::this_thread::sleep_for(limit / 3);
    ::pthread_kill(waiter, SIGUSR1);
  });
  // After the threads' start, which the filter would refuse too.
  if (make_it_fork && !refuse_clone3_and_vfork()) ::_exit(kNoFilter);
  int code = kOtherEnd;
  try {
    const trov::RunLimits limits{stop.get_token(), by == HeldBy::time_limit ? std::optional(limit) : std::nullopt};
    static_cast<void>(trov::run(probe("exit"), limits));
  } catch (const trov::TimedOut&) {
    code = kTimedOut;
  } catch (const trov::Interrupted& e) {
    if (e.child_ended()) code = kInterrupted;
  } catch (...) {
  }
  if (stopper.joinable()) stopper.join();
  nudger.join();
  ::_exit(code);
}

HeldStart run_held_start(HeldBy by, bool make_it_fork) {
  const pid_t driver = ::fork();
  if (driver < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (driver == 0) drive_held_start(by, make_it_fork);
  HeldStart result;
  int status = 0;
  if (::waitpid(driver, &status, __WALL) != driver || !WIFSTOPPED(status)) {
    result.driver_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }
  ::ptrace(PTRACE_SETOPTIONS, driver, nullptr,
           reinterpret_cast<void*>(static_cast<std::intptr_t>(PTRACE_O_TRACEFORK | PTRACE_O_EXITKILL)));
  ::ptrace(PTRACE_CONT, driver, nullptr, nullptr);
  pid_t held = -1;
  bool driver_ended = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up && !(driver_ended && (held < 0 || result.child_ended))) {
    bool news = false;
    if (!driver_ended && ::waitpid(driver, &status, __WALL | WNOHANG) == driver) {
      news = true;
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        driver_ended = true;
        result.driver_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (status >> 16 == PTRACE_EVENT_FORK) {
        unsigned long child = 0;
        ::ptrace(PTRACE_GETEVENTMSG, driver, nullptr, &child);
        held = static_cast<pid_t>(child);
        ::ptrace(PTRACE_CONT, driver, nullptr, nullptr);
      } else {
        // Any other stop is a signal on its way to the driver (SIGCHLD).
        const int sig = WSTOPSIG(status);
        ::ptrace(PTRACE_CONT, driver, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(sig == SIGSTOP ? 0 : sig)));
      }
    }
    // The held child's own stops leave it stopped; its end, once seen
    // here, lets the driver reap it.
    if (held > 0 && !result.child_ended && ::waitpid(held, &status, __WALL | WNOHANG) == held) {
      news = true;
      result.child_ended = WIFEXITED(status) || WIFSIGNALED(status);
    }
    if (!news) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!driver_ended) {
    ::kill(driver, SIGKILL);
    while (::waitpid(driver, &status, __WALL) == driver && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
  }
  if (held > 0 && !result.child_ended) {
    ::kill(held, SIGKILL);
    while (::waitpid(held, &status, __WALL) == held && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
  }
  return result;
}

class HeldBeforeExec : public ::testing::TestWithParam<HeldBy> {};

TEST_P(HeldBeforeExec, TheRunsLimitsStillEndIt) {
  std::string start;
  for (const auto& [what, how] : trov::platform::chosen_paths()) {
    if (what == "spawn") start = how;
  }
  // Another start holds the caller until the exec: the driver then makes
  // it fall back to fork.
  const bool forks = start.starts_with("fork and exec");
  const HeldStart held = run_held_start(GetParam(), !forks);
  if (held.driver_exit == kNoTracing) GTEST_SKIP() << "ptrace is not allowed here";
  if (held.driver_exit == kNoFilter) {
    GTEST_SKIP() << "this build starts children with " << start
                 << ", which holds the caller until the exec, and needs a seccomp filter (x86_64) to fall back to fork";
  }
  ASSERT_NE(held.driver_exit, -1) << "the run went on waiting for a child held before its exec";
  EXPECT_EQ(held.driver_exit, GetParam() == HeldBy::time_limit ? kTimedOut : kInterrupted);
  EXPECT_TRUE(held.child_ended) << "the held child was left behind";
}

INSTANTIATE_TEST_SUITE_P(Limits, HeldBeforeExec, ::testing::Values(HeldBy::time_limit, HeldBy::stop),
                         [](const auto& info) { return info.param == HeldBy::time_limit ? "TimeLimit" : "Stop"; });

// A call the system refuses the run, in a copy of this process that
// refuses it: without a process descriptor (pidfd_open) the exit of a
// child that closed its streams is still noticed, whatever the run waits
// for besides; a start that falls back to fork (clone3 and vfork refused)
// waits for the exec with nothing else to wait for; a wait refused
// (waitid) fails the run, naming it, and the watch no longer names the
// child.
struct RefusedToTheRun {
  const char* name;
  std::vector<long> calls;
  int error;
  bool stop_can_come;
  std::optional<std::chrono::nanoseconds> timeout;
  std::string outcome;  // what the run gave, then what the watch said after it
  // The child's script: by default it closes its streams, then exits a
  // moment later, so that the run waits for the exit alone.
  const char* script = "exec >&- 2>&- <&-; sleep 0.2; exit 3";
};

void PrintTo(const RefusedToTheRun& c, std::ostream* os) { *os << c.name; }

class RunRefused : public ::testing::TestWithParam<RefusedToTheRun> {};

TEST_P(RunRefused, ACallTheRunNeeds) {
  const RefusedToTheRun& c = GetParam();
  const trov::TempDir dir = trov::TempDir::create();
  const std::filesystem::path said = dir.path() / "outcome";
  const pid_t driver = ::fork();
  ASSERT_GE(driver, 0);
  if (driver == 0) {
    if (!refuse_calls(c.calls, c.error)) ::_exit(kNoFilter);
    trov::StopSource stop;
    trov::RunWatch watch;
    trov::Command child("/bin/sh");
    child.arg("-c").arg(c.script);
    std::string outcome;
    try {
      const trov::RunLimits limits{c.stop_can_come ? stop.get_token() : trov::StopToken(), c.timeout, &watch};
      outcome = trov::run(child, limits).status.to_string();
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    trov::write_file(said, outcome + "; the watch: " + watch.describe());
    ::_exit(0);
  }
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 4000 && !ended; ++i) {
    ended = ::waitpid(driver, &status, WNOHANG) == driver;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ended) {
    ::kill(driver, SIGKILL);
    ::waitpid(driver, &status, 0);
    FAIL() << "the run did not end in 20 s";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "needs a seccomp filter (x86_64)";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the driver died";
  std::ifstream in(said);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.outcome);
}

std::vector<RefusedToTheRun> refused_cases() {
  std::vector<RefusedToTheRun> cases = {
      {"pidfd_open_with_a_stop", {SYS_pidfd_open}, ENOSYS, true, std::nullopt, "exit status: 3; the watch: "},
      {"pidfd_open_with_a_limit", {SYS_pidfd_open}, ENOSYS, false, std::chrono::seconds(60),
       "exit status: 3; the watch: "},
      {"waitid", {SYS_waitid}, EPERM, false, std::nullopt,
       "waiting for /bin/sh: " + selftest::os_text(EPERM) + "; the watch: "},
  };
#if defined(SYS_clone3) && defined(SYS_vfork)
  // The child may not fork either: it exits at once.
  cases.push_back({"clone3_and_vfork", {SYS_clone3, SYS_vfork}, EPERM, false, std::nullopt,
                   "exit status: 3; the watch: ", "exit 3"});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ProcessLimits, RunRefused, ::testing::ValuesIn(refused_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Without /proc, with a child of its own from before the run, and its tool
// kept from a process group of its own (setpgid refused): at the time limit
// the tool is ended alone, and the message says that what it started was
// not ended, nor can be told from that older child.
[[noreturn]] void drive_ungrouped_without_proc(const std::filesystem::path& dir) {
  const pid_t older = without_proc_with_an_older_child();
  if (!refuse_calls({SYS_setpgid}, EPERM)) {
    ::kill(older, SIGKILL);
    ::_exit(kNoFilter);
  }
  trov::Command tool("/bin/sh");
  tool.arg("-c").arg("echo $$ >\"$0\"; exec sleep 30").arg((dir / "tool").string());
  std::string ended;
  try {
    static_cast<void>(trov::run(tool, {{}, std::chrono::milliseconds(300)}));
  } catch (const trov::TimedOut& e) {
    ended = e.ended();
  } catch (const std::exception& e) {
    ended = e.what();
  }
  ::kill(older, SIGKILL);
  trov::write_file(dir / "ended", ended);
  ::_exit(0);
}

TEST(ProcessLimits, WithoutProcAnUngroupedToolIsSaidToBeEndedAlone) {
  if (const std::string why = selftest::no_reaper(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hide /proc in a mount namespace";
  const trov::TempDir dir = trov::TempDir::create();
  const int status = status_of_driver(drive_ungrouped_without_proc, dir.path());
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "the system refuses a mount namespace";
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "needs a seccomp filter (x86_64)";
  ASSERT_TRUE(WIFEXITED(status)) << "the driver died";
  for (const pid_t pid : selftest::read_pids(dir.path() / "tool")) {
    EXPECT_TRUE(selftest::ends_soon(pid)) << "the tool still runs";
    ::kill(pid, SIGKILL);
  }
  std::ifstream ended(dir.path() / "ended");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ended), std::istreambuf_iterator<char>()),
            "alone, as it could not be given a process group of its own (setpgid: " + selftest::os_text(EPERM) +
                "), but not what it started, which without /proc cannot be told from the processes this one started "
                "before");
}
#endif
#endif

TEST(ProcessLimits, SecondsTextIsShortAndExact) {
  EXPECT_EQ(trov::seconds_text(std::chrono::seconds(290)), "290 s");
  EXPECT_EQ(trov::seconds_text(std::chrono::milliseconds(1500)), "1.5 s");
  EXPECT_EQ(trov::seconds_text(std::chrono::milliseconds(250)), "0.25 s");
}

}  // namespace
}  // namespace process_test
