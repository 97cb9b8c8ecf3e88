// The suite cut short, the way users and CI cut it: signals, a report pipe
// that closes, CTest's time limit, a tool that never ends. Whatever ends
// the run, no temporary home and no process of the tool's is left, and
// what is known is reported.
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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "emulated.hpp"
#include "os_text.hpp"
#include "processes.hpp"
#include "sanitizers.hpp"
#include "suite_runs.hpp"
#include "suite_scene.hpp"
#include "support.hpp"
#include "system.hpp"
#include "trov/file.hpp"
#include "trov/process.hpp"
#include "trov/temp_dir.hpp"

namespace interruption_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using selftest::Background;
using selftest::Scene;

// The report of a run interrupted by `cause` (as the runner words it) while
// the clear test's tool hung, on standard output, standard error and in JUnit.
void expect_interrupted_report(const trov::Output& output, const std::string& xml, const std::string& cause) {
  EXPECT_THAT(output.out.view(), HasSubstr("test coexists_with_ambrel_reorientation_on_clear ... interrupted\n"));
  EXPECT_THAT(output.out.view(), HasSubstr("\ninterrupted by " + cause +
                                           "\ntests ended:\n    coexists_with_ambrel_reorientation_on_clear\n"
                                           "tests not run:\n    emits_auto_pick_on_clean_startup\n"
                                           "    rejects_silently_when_handoff_child\n"
                                           "    rejects_velin_wrapper_agent_type\n"));
  EXPECT_THAT(output.out.view(),
              HasSubstr("test result: FAILED. 0 passed; 0 failed; 1 interrupted; 3 not run; 0 ignored;"));
  EXPECT_EQ(selftest::without_emulator_notes(output.err.view()),
            "error: interrupted by " + cause + " while running coexists_with_ambrel_reorientation_on_clear; 3 tests not run\n");
  EXPECT_THAT(xml, HasSubstr(R"(errors="1" failures="0" tests="4" skipped="3")"));
  EXPECT_THAT(xml, HasSubstr(R"(<error type="interrupted" message="interrupted by )" + cause + "\"/>"));
}

#ifndef _WIN32
// A signal as the runner names it: "SIGINT".
std::string signal_name(int number) {
  const std::string text = trov::ExitStatus::signaled(number, false).to_string();
  const std::size_t open = text.find('(');
  return text.substr(open + 1, text.size() - open - 2);
}

// The suite's launcher: no core file from a SIGQUIT lands in the test's
// directory (where the system writes core files at all), and `setup`.
std::vector<std::string> no_core(std::vector<std::string> setup = {}) {
  setup.insert(setup.begin(), {"--rlimit", "core=0"});
  return selftest::probe_exec(setup);
}

struct SignalCase {
  const char* name;
  int signal;
  bool to_group;  // as a terminal's Ctrl-C or Ctrl-\: the suite's whole process group
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Interruption : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Interruption, EndsTheToolDeletesTheHomeReportsAndDiesByTheSignal) {
  const SignalCase& c = GetParam();
  const Scene scene;
  const fs::path junit = scene.reports.path() / "report.xml";
  trov::Command command = scene.suite("hang", SUITE_WITH_FAKE, no_core());
  command.arg("--test-threads").arg("1").arg("--junit").arg(junit.string());
  Background run(std::move(command));
  const std::vector<selftest::Pid> ids = scene.wait_for_tool();
  ASSERT_EQ(ids.size(), 3U);
  const pid_t suite = ids[2];
  ASSERT_EQ(::kill(c.to_group ? -suite : suite, c.signal), 0);
  const trov::Output output = run.finish();

  // Whether SIGQUIT dumps core is the system's call (a core pattern that
  // pipes to a collector ignores the limit), so only the signal is checked.
  EXPECT_EQ(output.status.signal(), c.signal) << output.status.to_string();
  if (c.signal != SIGQUIT) {
    EXPECT_EQ(output.status, trov::ExitStatus::signaled(c.signal, false));
  }
  expect_interrupted_report(output, read(junit), signal_name(c.signal));
  scene.expect_no_home_left();
  scene.expect_no_tool_left();
}

INSTANTIATE_TEST_SUITE_P(Suite, Interruption,
                         ::testing::Values(SignalCase{"sigint", SIGINT, false}, SignalCase{"ctrl_c", SIGINT, true},
                                           SignalCase{"sigterm", SIGTERM, false},
                                           SignalCase{"sighup", SIGHUP, false},
                                           SignalCase{"sigquit", SIGQUIT, false},
                                           SignalCase{"ctrl_backslash", SIGQUIT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// How the suite's starter left a signal the suite takes: its disposition
// (a handler cannot outlive an exec) and whether it was blocked.
struct Inherited {
  const char* name;
  int signal;
  bool ignored;
  bool blocked;
};

void PrintTo(const Inherited& c, std::ostream* os) {
  *os << c.name << (c.ignored ? " ignored" : " default") << (c.blocked ? ", blocked" : "");
}

std::vector<std::string> inheriting(const Inherited& c) {
  std::vector<std::string> setup;
  if (c.ignored) setup.insert(setup.end(), {"--ignore", std::to_string(c.signal)});
  if (c.blocked) setup.insert(setup.end(), {"--block", std::to_string(c.signal)});
  return no_core(setup);
}

std::vector<Inherited> every_state(std::initializer_list<std::pair<const char*, int>> signals) {
  std::vector<Inherited> cases;
  for (const auto& [name, number] : signals) {
    for (const bool ignored : {false, true}) {
      for (const bool blocked : {false, true}) {
        cases.push_back({name, number, ignored, blocked});
      }
    }
  }
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<Inherited>& info) {
  return std::string(info.param.name) + (info.param.ignored ? "_ignored" : "_default") +
         (info.param.blocked ? "_blocked" : "");
}

#ifdef __linux__
// Whether signal `number` is in the mask /proc shows on `field`'s line of a
// status file ("SigBlk:\t0000000000010000").
bool in_mask(const fs::path& status, const std::string& field, int number) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(field + ":")) continue;
    const unsigned long long mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return ((mask >> static_cast<unsigned>(number - 1)) & 1U) != 0;
  }
  ADD_FAILURE() << "no " << field << " in " << status;
  return false;
}

// The suite's threads that have signal `number` blocked.
std::vector<std::string> blocking_threads(const fs::path& proc, int number) {
  std::vector<std::string> threads;
  for (const auto& task : fs::directory_iterator(proc / "task")) {
    if (in_mask(task.path() / "status", "SigBlk", number)) threads.push_back(task.path().filename().string());
  }
  return threads;
}

// What the running suite does with the signal, as the system has it: an
// ignored one ignored and not caught, any other caught and blocked on no
// thread of the suite's. (Under qemu-user /proc shows the emulator's own;
// ThreadSanitizer's runtime has a thread of its own that blocks them all.)
void expect_signal_state(pid_t suite, const Inherited& c) {
  if (selftest::kEmulated) return;
  const fs::path proc = "/proc/" + std::to_string(suite);
  EXPECT_EQ(in_mask(proc / "status", "SigIgn", c.signal), c.ignored) << "ignored";
  EXPECT_EQ(in_mask(proc / "status", "SigCgt", c.signal), !c.ignored) << "caught";
  // The main thread too may be seen in a moment that blocks every signal
  // (a thread being made, a start); its mask is read once it has settled.
  bool blocked = in_mask(proc / "status", "SigBlk", c.signal);
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       blocked != (c.ignored && c.blocked) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    blocked = in_mask(proc / "status", "SigBlk", c.signal);
  }
  EXPECT_EQ(blocked, c.ignored && c.blocked) << "blocked on the main thread";
  if (selftest::kThreadSanitized) return;
  if (c.ignored && c.blocked) {
    // Left as it came, on every thread.
    for (const auto& task : fs::directory_iterator(proc / "task")) {
      EXPECT_TRUE(in_mask(task.path() / "status", "SigBlk", c.signal))
          << "unblocked on thread " << task.path().filename().string();
    }
    return;
  }
  // A thread starting a tool blocks every signal until its fork returns,
  // and the tool may be seen running before that thread is scheduled
  // again: a mask is checked once it has had time to settle, and a thread
  // that keeps the signal blocked stays in the list.
  std::vector<std::string> blocking = blocking_threads(proc, c.signal);
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !blocking.empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    blocking = blocking_threads(proc, c.signal);
  }
  EXPECT_THAT(blocking, ::testing::IsEmpty()) << "threads that keep it blocked";
}
#endif

class InheritedStopSignal : public ::testing::TestWithParam<Inherited> {};

// A stop signal stops the run unless its starter ignored it (nohup, a
// background job): blocked is not ignored, so a mask left behind across an
// exec does not keep a stop from being had. An ignored one does nothing,
// and another signal still stops the run.
TEST_P(InheritedStopSignal, StopsTheRunUnlessIgnored) {
  const Inherited& c = GetParam();
  const Scene scene;
  trov::Command command = scene.suite("hang", SUITE_WITH_FAKE, inheriting(c));
  // The limit only keeps a signal that never arrives from hanging the test.
  command.arg("--test-threads").arg("1").arg("--timeout").arg("10");
  Background run(std::move(command));
  const std::vector<selftest::Pid> ids = scene.wait_for_tool();
  ASSERT_EQ(ids.size(), 3U);
#ifdef __linux__
  // How the suite holds the signal, where /proc shows it; what the signal
  // does is checked everywhere.
  if (selftest::no_proc().empty()) expect_signal_state(ids[2], c);
#endif
  ASSERT_EQ(::kill(ids[2], c.signal), 0);
  // An ignored signal that is not blocked is dropped as it is sent; a
  // blocked one stays pending, never taken: either way it is done with
  // before the next is sent.
  const int other = c.signal == SIGTERM ? SIGINT : SIGTERM;
  if (c.ignored) {
    ASSERT_EQ(::kill(ids[2], other), 0);
  }
  const trov::Output output = run.finish();
  const int stopped_by = c.ignored ? other : c.signal;
  EXPECT_EQ(output.status.signal(), stopped_by) << output.status.to_string() << "; stderr: " << output.err.view();
  EXPECT_EQ(selftest::without_emulator_notes(output.err.view()),
            "error: interrupted by " + signal_name(stopped_by) +
                " while running coexists_with_ambrel_reorientation_on_clear; 3 tests not run\n");
  scene.expect_no_home_left();
  scene.expect_no_tool_left();
}

INSTANTIATE_TEST_SUITE_P(Suite, InheritedStopSignal,
                         ::testing::ValuesIn(every_state(
                             {{"sigint", SIGINT}, {"sigterm", SIGTERM}, {"sighup", SIGHUP}, {"sigquit", SIGQUIT}})),
                         case_name);

class InheritedPipeSignal : public ::testing::TestWithParam<Inherited> {};

// A report pipe that closes stops the run as SIGPIPE would, and the suite
// then dies by SIGPIPE, blocked or not. Where its starter ignored SIGPIPE,
// the signal stays ignored: the closed pipe is then a report that cannot be
// written, found by the next write (once the hung tool's time is up), which
// stops the run with the reason and 101.
TEST_P(InheritedPipeSignal, AClosedReportPipeEndsTheRunBySigpipeUnlessIgnored) {
  const Inherited& c = GetParam();
  const Scene scene;
  selftest::ReportFifo fifo;
  std::vector<std::string> setup = inheriting(c);
  setup.insert(setup.end() - 1, {"--stdout", fifo.path.string()});
  trov::Command command = scene.suite("hang", SUITE_WITH_FAKE, setup);
  command.arg("--test-threads").arg("1").arg("--timeout").arg(c.ignored ? "1" : "10");
  Background run(std::move(command));
  const std::vector<selftest::Pid> ids = scene.wait_for_tool();
  ASSERT_EQ(ids.size(), 3U);
  fifo.close();
  const trov::Output output = run.finish();
  if (c.ignored) {
    EXPECT_EQ(output.status, trov::ExitStatus::exited(101)) << output.err.view();
    EXPECT_EQ(output.err.view(), "error: stopped: cannot write the report to standard output: " +
                                     selftest::os_text(EPIPE) + "; 3 tests not run\n");
  } else {
    EXPECT_EQ(output.status, trov::ExitStatus::signaled(SIGPIPE, false)) << output.err.view();
    EXPECT_EQ(output.err.view(),
              "error: interrupted by SIGPIPE: standard output was closed while running "
              "coexists_with_ambrel_reorientation_on_clear; 3 tests not run\n");
  }
  scene.expect_no_home_left();
  scene.expect_no_tool_left();
}

INSTANTIATE_TEST_SUITE_P(Suite, InheritedPipeSignal, ::testing::ValuesIn(every_state({{"sigpipe", SIGPIPE}})),
                         case_name);

class InheritedFileSizeSignal : public ::testing::TestWithParam<Inherited> {};

// A report past the file-size limit (ulimit -f), appended to a log already
// past it, is a report that cannot be written, which stops the run with
// the reason: SIGXFSZ never kills it.
TEST_P(InheritedFileSizeSignal, AReportPastTheLimitStopsTheRunSayingWhy) {
  const Inherited& c = GetParam();
  const Scene scene;
  const fs::path log = scene.reports.path() / "job.log";
  trov::write_file(log, std::string(2048, 'x'));
  std::vector<std::string> setup = inheriting(c);
  setup.insert(setup.end() - 1, {"--rlimit", "fsize=1024", "--append", "1", log.string()});
  const trov::Output output = trov::run(scene.suite("correct", SUITE_WITH_FAKE, setup));
  EXPECT_EQ(output.status, trov::ExitStatus::exited(101));
  EXPECT_EQ(output.err.view(), "error: stopped: cannot write the report to standard output: " +
                                   selftest::os_text(EFBIG) + "; 4 tests not run\n");
  EXPECT_EQ(fs::file_size(log), 2048U);
  scene.expect_no_home_left();
}

INSTANTIATE_TEST_SUITE_P(Suite, InheritedFileSizeSignal, ::testing::ValuesIn(every_state({{"sigxfsz", SIGXFSZ}})),
                         case_name);

// `suite | head -1`: the reader goes away while a tool runs. The shell
// reports the suite's status; the pipeline's reader waits until the tool
// runs, so that the break comes in the middle of a test.
TEST(BrokenReport, AClosedPipeEndsTheRunAsSigpipeWouldLeavingNothing) {
  const Scene scene;
  const std::string pid_glob = scene.pids.path().string() + "/[0-9]*";
  trov::Command shell("/bin/bash");
  shell.arg("-c")
      .arg("\"$0\" --test-threads 1 | { head -c 1 >/dev/null; until ls " + pid_glob +
           " >/dev/null 2>&1; do sleep 0.01; done; }; echo \"status=${PIPESTATUS[0]}\"")
      .arg(SUITE_WITH_FAKE)
      .env("FAKE_QUORL_MODE", "hang")
      .env("FAKE_QUORL_PIDDIR", scene.pids.path().string())
      .env("TMPDIR", scene.tmp.path().string());
  const trov::Output output = trov::run(shell);
  EXPECT_EQ(output.out.view(), "status=141\n");
  EXPECT_EQ(output.err.view(),
            "error: interrupted by SIGPIPE: standard output was closed while running "
            "coexists_with_ambrel_reorientation_on_clear; 3 tests not run\n");
  scene.expect_no_home_left();
  scene.expect_no_tool_left();
}

TEST(BrokenReport, HeadOfAQuickRunLeavesNoHomeEitherTime) {
  const Scene scene;
  for (int i = 0; i < 20; ++i) {
    trov::Command shell("/bin/bash");
    shell.arg("-c")
        .arg("\"$0\" | head -n 2 >/dev/null; echo \"${PIPESTATUS[0]}\"")
        .arg(SUITE_WITH_FAKE)
        .env("FAKE_QUORL_MODE", "slow")
        .env("FAKE_QUORL_SLEEP_MS", "20")
        .env("TMPDIR", scene.tmp.path().string());
    const trov::Output output = trov::run(shell);
    EXPECT_EQ(output.out.view(), "141\n") << "run " << i << ": " << output.err.view();
  }
  scene.expect_no_home_left();
}

// A hung tool under CTest: the discovered tests pass --timeout below
// CTest's TIMEOUT, so the suite ends the tool itself and fails the test
// with what it printed; when CTest kills the suite anyway, it takes the
// tool's processes with it.
class UnderCTest : public ::testing::Test {
 protected:
  trov::Output ctest(const std::string& suite_args, int timeout) const {
    trov::write_file(scene.reports.path() / "CTestTestfile.cmake",
                     "add_test(hung [=[" SUITE_WITH_FAKE "]=] --exact emits_auto_pick_on_clean_startup " + suite_args +
                         ")\n"
                         "set_tests_properties(hung PROPERTIES TIMEOUT " +
                         std::to_string(timeout) + " ENVIRONMENT [=[FAKE_QUORL_MODE=hang;FAKE_QUORL_PIDDIR=" +
                         scene.pids.path().string() + ";TMPDIR=" + scene.tmp.path().string() + "]=])\n");
    trov::Command command(CTEST_COMMAND);
    command.arg("--test-dir").arg(scene.reports.path().string()).arg("--output-on-failure");
    return trov::run(command);
  }

  Scene scene;
};

TEST_F(UnderCTest, TheSuitesOwnTimeoutFailsTheTestWithItsEvidence) {
  const trov::Output output = ctest("--timeout 1", 30);
  EXPECT_THAT(output.out.view(), HasSubstr("***Failed"));
  EXPECT_THAT(output.out.view(),
              HasSubstr("failed to run quorl plugin-session-start: still running after the --timeout limit of 1 s, so "
                        "it was ended " + selftest::timeout_ended() +
                        "; got stdout:\nhang: started\n\nstderr:\nhang: working\n"));
  scene.expect_no_home_left();
  scene.expect_no_tool_left();
}

TEST_F(UnderCTest, KillingTheSuiteAtItsTimeoutLeavesNoToolProcess) {
#ifdef __linux__
  // CTest finds the processes it ends below the suite in /proc (elsewhere
  // through ps, which on Linux reads /proc too).
  if (const std::string why = selftest::no_proc(); !why.empty()) GTEST_SKIP() << why << ", for CTest";
#endif
  const trov::Output output = ctest("", 2);
  EXPECT_THAT(output.out.view(), HasSubstr("***Timeout"));
  scene.expect_no_tool_left();
}

#endif

TEST(DiscoveredTests, RunWithATimeoutBelowCTests) {
  const std::string tests = read(DISCOVERED_TESTS);
  const std::size_t at = tests.find("--timeout ");
  ASSERT_NE(at, std::string::npos) << tests;
  const int limit = std::stoi(tests.substr(at + 10));
  EXPECT_GT(limit, 0);
  EXPECT_LT(limit, AUTO_PICK_TEST_TIMEOUT);
  EXPECT_THAT(tests, HasSubstr("TIMEOUT " + std::to_string(AUTO_PICK_TEST_TIMEOUT)));
}

// A CTest test whose name the suite no longer has (its tests file older
// than the suite) fails, rather than passing with nothing run.
TEST(DiscoveredTests, ANameTheSuiteNoLongerHasFails) {
  const std::string tests = read(DISCOVERED_TESTS);
  const std::size_t at = tests.find(" --exact ");
  ASSERT_NE(at, std::string::npos) << tests;
  const std::string line = tests.substr(at + 1, tests.find(")\n", at) - at - 1);
  // The arguments after the suite, as CTest passes them, with the test renamed.
  std::vector<std::string> args;
  const std::regex word(R"(\[=\[(.*?)\]=\]|(\S+))");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), word); it != std::sregex_iterator(); ++it) {
    args.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
  }
  ASSERT_GE(args.size(), 2U) << line;
  args[1] += "_renamed";
  trov::Command command(SUITE_WITH_REFERENCE);
  for (const std::string& a : args) command.arg(a);
  const trov::Output output = trov::run(command);
  EXPECT_EQ(output.status.code(), std::optional<std::uint32_t>(101)) << output.status.to_string();
  EXPECT_THAT(output.err.view(), HasSubstr("error: no test matches the filter '" + args[1] + "' (--exact)"));
}

#ifdef _WIN32
// Windows has no signals: the console's control events take their place.
// They reach every process attached to the console, this test's included,
// which takes them without ending.
BOOL WINAPI take_event(DWORD /*event*/) { return TRUE; }

bool has_console() {
  const HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(out);
  return true;
}

struct ControlCase {
  const char* name;
  DWORD event;
  const char* cause;
};

class ConsoleInterruption : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ConsoleInterruption, EndsTheToolDeletesTheHomeAndReports) {
  const ControlCase& c = GetParam();
  if (support::under_wine() && !has_console()) {
    GTEST_SKIP() << "Wine gives a program started without a terminal no console to send a control event on "
                    "(scripts/windows.sh runs this test again under script(1), which gives it one)";
  }
  if (support::under_wine() && c.event == CTRL_BREAK_EVENT) {
    GTEST_SKIP() << "Wine 8 generates no Ctrl-Break (GenerateConsoleCtrlEvent fails with error 6); the suite "
                    "takes it on the same path as Ctrl-C";
  }
  ASSERT_NE(::SetConsoleCtrlHandler(take_event, TRUE), 0);
  const Scene scene;
  const fs::path junit = scene.reports.path() / "report.xml";
  trov::Command command = scene.suite("hang");
  // The limit only keeps an event that never arrives from hanging the test.
  command.arg("--test-threads").arg("1").arg("--junit").arg(junit.string()).arg("--timeout").arg("30");
  Background run(std::move(command));
  const std::vector<selftest::Pid> ids = scene.wait_for_tool();
  ASSERT_EQ(ids.size(), 3U);
  if (::GenerateConsoleCtrlEvent(c.event, 0) == 0) {
    ADD_FAILURE() << "GenerateConsoleCtrlEvent: error " << ::GetLastError();
    ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);  // ends the run all the same
  }
  const trov::Output output = run.finish();
  ::SetConsoleCtrlHandler(take_event, FALSE);

  // STATUS_CONTROL_C_EXIT, as the console's own handler would have ended it.
  EXPECT_EQ(output.status, trov::ExitStatus::exited(0xC000013AU));
  expect_interrupted_report(output, read(junit), c.cause);
  scene.expect_no_home_left();
  scene.expect_no_tool_left();
}

INSTANTIATE_TEST_SUITE_P(Suite, ConsoleInterruption,
                         ::testing::Values(ControlCase{"ctrl_c", CTRL_C_EVENT, "Ctrl-C"},
                                           ControlCase{"ctrl_break", CTRL_BREAK_EVENT, "Ctrl-Break"}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

// --timeout on the suite's own command line: every test fails with the
// limit and the evidence, and nothing is left; a tool within the limit passes.
TEST(HungTool, EveryTestFailsAtTheTimeoutWithWhatTheToolPrinted) {
  const Scene scene;
  selftest::SuiteRun how;
  how.set("FAKE_QUORL_MODE", "hang").set("FAKE_QUORL_PIDDIR", scene.pids.path().string());
  how.set("TMPDIR", scene.tmp.path().string());
  how.args = {"--timeout", "0.5"};
  const selftest::SuiteReport report = selftest::run_suite(how);
  EXPECT_EQ(report.status, trov::ExitStatus::exited(101));
  for (const char* name : selftest::kTests) {
    EXPECT_EQ(report.outcome.at(name),
              "failed to run quorl plugin-session-start: still running after the --timeout limit of 0.5 s, so it was "
              "ended " + selftest::timeout_ended() + "; got stdout:\nhang: started\n\nstderr:\nhang: working\n")
        << name;
    // The tool ran, so the failure can be rerun by hand: with the tool that hung.
    ASSERT_TRUE(report.reproduce.contains(name)) << name;
    EXPECT_THAT(report.reproduce.at(name), HasSubstr("fake_quorl")) << name;
    EXPECT_THAT(report.reproduce.at(name), HasSubstr("plugin-session-start")) << name;
  }
  scene.expect_no_home_left();
  scene.expect_no_tool_left();
}

TEST(HungTool, AToolWithinTheLimitPasses) {
  const Scene scene;
  selftest::SuiteRun how;
  how.set("FAKE_QUORL_MODE", "slow").set("FAKE_QUORL_SLEEP_MS", "100").set("TMPDIR", scene.tmp.path().string());
  how.args = {"--timeout", "20"};
  const selftest::SuiteReport report = selftest::run_suite(how);
  EXPECT_EQ(report.status, trov::ExitStatus::exited(0)) << report.stderr_text;
  for (const char* name : selftest::kTests) EXPECT_EQ(report.outcome.at(name), std::nullopt) << name;
}

}  // namespace
}  // namespace interruption_test
