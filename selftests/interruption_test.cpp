// The suite cut short, the way users and CI cut it: signals, a report pipe
// that closes, CTest's time limit, a tool that never ends. Whatever ends
// the run, no temporary home and no process of the tool's is left, and
// what is known is reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"
#include "suite_runs.hpp"
#include "support.hpp"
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

// A place for one run: the TMPDIR the suite makes its homes in, a directory
// where the hanging fake tool leaves its process ids, and room for reports.
struct Scene {
  trov::TempDir tmp = trov::TempDir::create();
  trov::TempDir pids = trov::TempDir::create();
  trov::TempDir reports = trov::TempDir::create();

  // The suite built against the fake tool in `mode`, started directly.
  trov::Command suite(const std::string& mode, const char* build = SUITE_WITH_FAKE) const {
    trov::Command command(build);
    command.env("FAKE_QUORL_MODE", mode).env("FAKE_QUORL_PIDDIR", pids.path().string()).env("TMPDIR", tmp.path().string());
    return command;
  }

  // Waits until a hanging tool has written its ids: "TOOL CHILD SUITE".
  [[nodiscard]] std::vector<selftest::Pid> wait_for_tool() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& e : fs::directory_iterator(pids.path())) {
        if (e.path().extension() != ".partial") return selftest::read_pids(e.path());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the tool never started";
    return {};
  }

  // Every tool process any run recorded, and whether none of them runs.
  void expect_no_tool_left() const {
    for (const auto& e : fs::directory_iterator(pids.path())) {
      const std::vector<selftest::Pid> ids = selftest::read_pids(e.path());
      for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
        EXPECT_TRUE(selftest::ends_soon(ids[i])) << "tool process " << ids[i] << " still runs";
      }
    }
  }

  void expect_no_home_left() const { EXPECT_TRUE(fs::is_empty(tmp.path())) << "a temporary home was left behind"; }
};

// Runs a command on a thread of its own, so the test can act meanwhile.
class Background {
 public:
  explicit Background(trov::Command command)
      : thread_([this, command = std::move(command)] { output_.emplace(trov::run(command)); }) {}
  // Waits for the end and hands over what the command left.
  trov::Output finish() {
    thread_.join();
    return std::move(*output_);
  }

 private:
  std::optional<trov::Output> output_;
  std::thread thread_;
};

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
  EXPECT_EQ(output.err.view(), "error: interrupted by " + cause +
                                   " while running coexists_with_ambrel_reorientation_on_clear; 3 tests not run\n");
  EXPECT_THAT(xml, HasSubstr(R"(errors="1" failures="0" tests="4" skipped="3")"));
  EXPECT_THAT(xml, HasSubstr(R"(<error type="interrupted" message="interrupted by )" + cause + "\"/>"));
}

#ifndef _WIN32
struct SignalCase {
  const char* name;
  int signal;
  bool to_group;  // as a terminal's Ctrl-C: the suite's whole process group
};

class Interruption : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Interruption, EndsTheToolDeletesTheHomeReportsAndDiesByTheSignal) {
  const SignalCase& c = GetParam();
  const Scene scene;
  const fs::path junit = scene.reports.path() / "report.xml";
  trov::Command command = scene.suite("hang");
  command.arg("--test-threads").arg("1").arg("--junit").arg(junit.string());
  Background run(std::move(command));
  const std::vector<selftest::Pid> ids = scene.wait_for_tool();
  ASSERT_EQ(ids.size(), 3U);
  const pid_t suite = ids[2];
  ASSERT_EQ(::kill(c.to_group ? -suite : suite, c.signal), 0);
  const trov::Output output = run.finish();

  EXPECT_EQ(output.status, trov::ExitStatus::signaled(c.signal, false));
  const std::string name = trov::ExitStatus::signaled(c.signal, false).to_string();
  expect_interrupted_report(output, read(junit), name.substr(name.find('(') + 1, name.size() - name.find('(') - 2));
  scene.expect_no_home_left();
  scene.expect_no_tool_left();
}

INSTANTIATE_TEST_SUITE_P(Suite, Interruption,
                         ::testing::Values(SignalCase{"sigint", SIGINT, false}, SignalCase{"ctrl_c", SIGINT, true},
                                           SignalCase{"sigterm", SIGTERM, false},
                                           SignalCase{"sighup", SIGHUP, false}),
                         [](const auto& info) { return std::string(info.param.name); });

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
