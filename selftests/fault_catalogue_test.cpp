// The suite itself, built against tools that break or bend one rule each:
// it must fail exactly the tests whose rule is broken, with the exact
// message, and pass the variations the hook is allowed.
#include <cerrno>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "joined_thread.hpp"
#include "os_text.hpp"
#include "sanitizers.hpp"
#include "suite_runs.hpp"
#include "support.hpp"
#include "system.hpp"
#include "trov/env.hpp"
#include "trov/file.hpp"
#include "trov/lines.hpp"
#include "trov/process.hpp"
#include "trov/temp_dir.hpp"
#include "trov/utf8.hpp"
#ifdef _WIN32
#include "trov/error.hpp"
#include "windows_links.hpp"
#endif

namespace fault_catalogue_test {
namespace {

using selftest::kTests;
#ifndef _WIN32
using selftest::probe_exec;
using selftest::unprivileged;
#endif
using selftest::run_mode;
using selftest::run_suite;
using selftest::SuiteReport;
using selftest::SuiteRun;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The messages, as the hook's rules word them.
std::string exit_message(const std::string& status, const std::string& err) {
  return "quorl plugin-session-start exited non-zero: status=" + status + " stderr=" + err;
}
std::string no_envelope(const std::string& out, const std::string& err) {
  return "expected stdout to contain a hookSpecificOutput line with <trov-live-auto-pick>; got stdout:\n" + out +
         "\nstderr:\n" + err;
}
std::string no_event(const std::string& line) { return "envelope must carry SessionStart hookEventName; got: " + line; }
std::string no_tag(const std::string& line) { return "envelope must contain <trov-live-auto-pick> tag; got: " + line; }
std::string velin_out(const std::string& out) {
  return "velin-wrapper session must NOT emit <trov-live-auto-pick>; got stdout:\n" + out;
}
std::string velin_err(const std::string& err) { return "velin-wrapper rejection must be SILENT on stderr; got stderr:\n" + err; }
std::string handoff_out(const std::string& out) {
  return "QUORL_HANDOFF_CHILD=1 must reject <trov-live-auto-pick> emission; got stdout:\n" + out;
}
std::string handoff_err(const std::string& err) {
  return "QUORL_HANDOFF_CHILD=1 rejection must be SILENT on stderr; got stderr:\n" + err;
}
std::string clear_out(const std::string& out) {
  return "source=clear must NOT emit <trov-live-auto-pick> (disjointness with reorientation path); got stdout:\n" + out;
}
std::string clear_err(const std::string& err) {
  return "source=clear path must be SILENT on auto-pick stderr; got stderr:\n" + err;
}

const std::string kEnvelope =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<trov-live-auto-pick>fake pick</trov-live-auto-pick>"}})";
const std::string kReorientation =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<ambrel-reorientation>fake</ambrel-reorientation>"}})";
const std::string kFffd = "\xEF\xBF\xBD";

using Expected = std::optional<std::string>;
const Expected pass = std::nullopt;

struct Row {
  const char* mode;
  const char* shows;
  Expected emits, velin, handoff, clear;
};

// One row per behaviour of the fake tool: what fault or tolerated variation
// it shows, and the result the suite must give in each of its four tests.
std::vector<Row> catalogue() {
  const std::string space_line =
      R"({"hookSpecificOutput":{"hookEventName": "SessionStart","additionalContext":"<trov-live-auto-pick>"}})";
  const std::string capital_line =
      R"({"HookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"trov-live-auto-pick"}})";
  const std::string escaped_line =
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"\u003ctrov-live-auto-pick\u003e"}})";
  const std::string first_line = R"({"hookSpecificOutput":{"additionalContext":"<trov-live-auto-pick>"}})";
  const std::string bare_line = R"({"hookSpecificOutput":"trov-live-auto-pick"})";
  const std::string ill_out = "A" + kFffd + "B <trov-live-auto-pick> " + kFffd + "A " + kFffd + kFffd + kFffd + " " +
                              kFffd + kFffd + "\n";
  const std::string nul_line = "\xEF\xBB\xBF" + std::string(R"({"hookSpecificOutput":"trov-live-auto-pick)") +
                               std::string(1, '\0') + "\"}";
  return {
      {"correct", "a tool that keeps every rule passes all four", pass, pass, pass, pass},
      {"nonzero-exit", "exit status checked first, stdout not shown; rejections ignore the exit",
       exit_message("exit status: 1", "quorl: something failed\n"), pass, pass, pass},
      {"silent-exit-3", "non-zero exit with no output: emission fails, rejections and clear pass",
       exit_message("exit status: 3", ""), pass, pass, pass},
#ifdef _WIN32
      {"killed", "a tool that crashed: the status is its whole code, unsigned", exit_message("exit status: 3221225477", ""),
       pass, pass, pass},
#else
      {"killed", "a tool killed by a signal: the status names it", exit_message("signal: 9 (SIGKILL)", ""), pass, pass, pass},
#endif
      {"silent", "no output at all: empty evidence around the line breaks", no_envelope("", ""), pass, pass, pass},
      {"no-envelope", "stdout without the envelope, stderr shown too", no_envelope("hello\n", "some stderr\n"), pass, pass, pass},
      {"capital-key", "the selection key is case-sensitive", no_envelope(capital_line + "\n", ""), pass, pass, pass},
      {"event-with-space", "event text must be compact; the bracketed tag breaks the rejections", no_event(space_line),
       velin_out(space_line + "\n"), handoff_out(space_line + "\n"), clear_out(space_line + "\n")},
      {"tag-escaped", "a line naming the tag in another form is picked and fails the tag check", no_tag(escaped_line), pass,
       pass, pass},
      {"first-line-counts", "only the first qualifying line is examined", no_event(first_line),
       velin_out(first_line + "\n" + kEnvelope + "\n"), handoff_out(first_line + "\n" + kEnvelope + "\n"),
       clear_out(first_line + "\n" + kEnvelope + "\n")},
      {"crlf", "CR LF line endings and lines around the envelope are fine", pass, pass, pass, pass},
      {"crlf-no-event", "the line is shown without its CR LF", no_event(bare_line), pass, pass, pass},
      {"cr-alone", "a CR alone does not end a line", pass, pass, pass, pass},
      {"last-piece-cr", "an unterminated last line keeps its CR", no_event(bare_line + "\r"), pass, pass, pass},
      {"text-around", "text before and after the envelope on its line", pass, pass, pass, pass},
      {"tag-always", "the tag where auto-pick must not fire", pass, velin_out(kEnvelope + "\n"),
       handoff_out(kEnvelope + "\n"), clear_out(kEnvelope + "\n")},
      {"stderr-auto-pick", "auto-pick chatter on stderr; ignored when emission succeeds", pass,
       velin_err("considering auto-pick\n"), handoff_err("considering auto-pick\n"), clear_err("considering auto-pick\n")},
      {"stderr-tag-name", "auto-pick inside a longer word on stderr", pass, velin_err("trov-live-auto-picked nothing\n"),
       handoff_err("trov-live-auto-picked nothing\n"), clear_err("trov-live-auto-picked nothing\n")},
      {"both-broken", "stdout rule before stderr rule", pass, velin_out(kEnvelope + "\n"), handoff_out(kEnvelope + "\n"),
       clear_out(kEnvelope + "\n")},
      {"capital-auto-pick", "Auto-pick with a capital A on stderr is allowed", pass, pass, pass, pass},
      {"bare-name", "the tag name without brackets, and auto-pick in words, on stdout are allowed", pass, pass, pass, pass},
      {"clear-both", "reorientation and auto-pick together on clear", pass, pass, pass,
       clear_out(kReorientation + "\n" + kEnvelope + "\n")},
      {"ill-formed", "ill-formed UTF-8 shown with one U+FFFD per maximal subpart", no_envelope(ill_out, kFffd),
       velin_out(ill_out), handoff_out(ill_out), clear_out(ill_out)},
      {"ill-formed-exit", "ill-formed stderr in the exit-status message",
       exit_message("exit status: 2", "bad " + kFffd + kFffd + " bytes\n"), pass, pass, pass},
      {"nul-bom", "NUL bytes and a byte-order mark pass through unchanged", no_event(nul_line), pass, pass, pass},
      {"close-stdin", "a tool that closes stdin at once neither hangs nor kills the suite", no_envelope("closed\n", ""),
       pass, pass, pass},
      {"grandchild", "output written by a grandchild after the tool exited is waited for", pass, pass, pass, pass},
  };
}

// Names the row in test output instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const Row& row, std::ostream* os) { *os << row.mode; }

class FaultCatalogue : public ::testing::TestWithParam<Row> {};

TEST_P(FaultCatalogue, SuiteReportsExactlyTheBrokenRule) {
  const Row& row = GetParam();
  const SuiteReport report = run_mode(row.mode);
  const Expected expected[] = {row.emits, row.velin, row.handoff, row.clear};
  bool any_failure = false;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto got = report.outcome.find(kTests[i]);
    ASSERT_NE(got, report.outcome.end()) << kTests[i] << " was not reported; stderr: " << report.stderr_text;
    EXPECT_EQ(got->second, expected[i]) << row.mode << " / " << kTests[i] << " (" << row.shows << ")";
    any_failure = any_failure || expected[i].has_value();
  }
  EXPECT_EQ(report.status, trov::ExitStatus::exited(any_failure ? 101 : 0));
}

// The message each rule of the suite gives for a run that printed `out` and
// `err` and ended as `status` shows, the rule told by its opening words.
std::string message_of_rule(const std::string& reported, const std::string& out, const std::string& err,
                            const std::string& status) {
  const auto envelope_line = [&] {
    for (const std::string_view line : trov::Lines(out)) {
      if (line.find("hookSpecificOutput") != std::string_view::npos &&
          line.find("trov-live-auto-pick") != std::string_view::npos) {
        return std::string(line);
      }
    }
    return std::string("(no envelope line)");
  };
  const std::pair<const char*, std::function<std::string()>> rules[] = {
      {"quorl plugin-session-start exited non-zero", [&] { return exit_message(status, err); }},
      {"expected stdout to contain", [&] { return no_envelope(out, err); }},
      {"envelope must carry", [&] { return no_event(envelope_line()); }},
      {"envelope must contain", [&] { return no_tag(envelope_line()); }},
      {"velin-wrapper session", [&] { return velin_out(out); }},
      {"velin-wrapper rejection", [&] { return velin_err(err); }},
      {"QUORL_HANDOFF_CHILD=1 must", [&] { return handoff_out(out); }},
      {"QUORL_HANDOFF_CHILD=1 rejection", [&] { return handoff_err(err); }},
      {"source=clear must", [&] { return clear_out(out); }},
      {"source=clear path", [&] { return clear_err(err); }},
  };
  for (const auto& [opening, message] : rules) {
    if (reported.starts_with(opening)) return message();
  }
  return "(no rule opens with these words)";
}

// Runs the reproduction of `test` in `report` as a user would: saved to a
// file and run by the system's shell (cmd needs the kit --keep-failed left),
// with the suite's own environment `env`. Expects it to give the very
// message the suite reported: the same output and status as the suite saw.
void expect_reproduced(const SuiteReport& report, const std::string& test, const SuiteRun& how,
                       const fs::path& work) {
  const std::optional<std::string>& message = report.outcome.at(test);
  ASSERT_TRUE(message.has_value()) << test;
  ASSERT_TRUE(report.reproduce.contains(test)) << test << " failed after its tool ran, yet has no reproduction";
#ifdef _WIN32
  const fs::path file = work / (test + ".cmd");
  trov::Command shell(trov::env_get("ComSpec").value_or("C:\\windows\\system32\\cmd.exe"));
  shell.arg("/c").arg(trov::path_to_text(file));
#else
  const fs::path file = work / (test + ".sh");
  trov::Command shell("/bin/sh");
  shell.arg(file.string());
#endif
  trov::write_file(file, report.reproduce.at(test));
  for (const auto& [name, value] : how.env) {
    if (value) {
      shell.env(name, *value);
    } else {
      shell.env_remove(name);
    }
  }
  trov::Output rerun = trov::run(shell);
  const std::string out(trov::decode_utf8_lossy(std::move(rerun.out)).view());
  std::string err(trov::decode_utf8_lossy(std::move(rerun.err)).view());
  // The script's own last words tell the status, as the suite shows it,
  // right after the tool's last byte.
  const std::size_t start = err.rfind("status=");
  ASSERT_NE(start, std::string::npos) << test << ": " << err;
  std::string status = err.substr(start + 7);
  while (!status.empty() && (status.back() == '\n' || status.back() == '\r')) status.pop_back();
  err.erase(start);
  EXPECT_EQ(message_of_rule(*message, out, err, status), *message) << test << " rerun by hand with\n"
                                                                    << report.reproduce.at(test);
}

// A directory of its own for the suite's homes, kits and scripts.
SuiteRun in(const fs::path& tmp, SuiteRun how = {}) {
  how.set(support::kTempVariable, trov::path_to_text(tmp));
#ifdef _WIN32
  how.set("TEMP", trov::path_to_text(tmp));
  how.args.emplace_back("--keep-failed");  // cmd takes the input and files from the kit
#endif
  return how;
}

// Every failure after the tool ran is reproduced, pasted into the system's
// shell, with the same output and status.
TEST_P(FaultCatalogue, EachFailureIsReproducedByItsScript) {
  const Row& row = GetParam();
  const Expected expected[] = {row.emits, row.velin, row.handoff, row.clear};
  const trov::TempDir tmp = trov::TempDir::create();
  const trov::TempDir work = trov::TempDir::create();
  SuiteRun how = in(tmp.path());
  how.set("FAKE_QUORL_MODE", row.mode);
  const SuiteReport report = run_suite(how);
  for (std::size_t i = 0; i < 4; ++i) {
    if (!expected[i]) {
      EXPECT_FALSE(report.reproduce.contains(kTests[i])) << kTests[i] << " passed, yet a reproduction was given";
      continue;
    }
    expect_reproduced(report, kTests[i], how, work.path());
  }
}

INSTANTIATE_TEST_SUITE_P(Suite, FaultCatalogue, ::testing::ValuesIn(catalogue()),
                         [](const auto& info) {
                           std::string name = info.param.mode;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

// The line "TROV_TEST(name)" in the suite's source: where a failure points.
std::string definition_of(const std::string& name) {
  std::ifstream in(std::string(TROV_SOURCE_DIR) + "/tests/auto_pick_integration.cpp");
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line == "TROV_TEST(" + name + ") {") return "tests/auto_pick_integration.cpp:" + std::to_string(number) + ":11";
  }
  return "not found";
}

TEST(SuiteReport, FailureHeadersPointAtEachTestsName) {
  const SuiteReport all = run_suite({SUITE_WITHOUT_LOCATION});
  for (const char* name : kTests) {
    ASSERT_TRUE(all.header.contains(name));
    EXPECT_EQ(all.header.at(name), "---- " + std::string(name) + " at " + definition_of(name) + " ----");
  }
}

struct BrokenBuild {
  const char* suite;
  std::string message;
};

// Builds whose quorl location is unusable fail every test at once.
TEST(SuiteReport, UnusableToolLocationsFailEveryTest) {
  const BrokenBuild builds[] = {
      {SUITE_WITHOUT_LOCATION,
       "no quorl binary location: this suite was built with QUORL_EXECUTABLE empty; reconfigure with "
       "-DQUORL_EXECUTABLE=/path/to/quorl"},
      {SUITE_WITH_MISSING, std::string("quorl binary must be built: cannot find \"") + MISSING_QUORL +
                               "\": " + selftest::os_text(ENOENT)},
#ifdef _WIN32
      // The system's own words (Wine has other ones than Windows) and the code.
      {SUITE_WITH_NOT_EXECUTABLE, std::string("failed to run quorl plugin-session-start: cannot start ") +
                                      NOT_EXECUTABLE_QUORL + ": " + trov::windows_category().message(193)},
#else
      {SUITE_WITH_NOT_EXECUTABLE, std::string("failed to run quorl plugin-session-start: cannot start ") +
                                      NOT_EXECUTABLE_QUORL + ": " + selftest::os_text(EACCES)},
#endif
  };
  for (const BrokenBuild& b : builds) {
    const SuiteReport report = run_suite({b.suite});
    EXPECT_EQ(report.status, trov::ExitStatus::exited(101));
    for (const char* name : kTests) EXPECT_EQ(report.outcome.at(name), b.message) << b.suite << " / " << name;
    EXPECT_TRUE(report.reproduce.empty()) << "no tool ran, so there is nothing to rerun";
  }
}

// On a pipe the report is plain text in lines: no colour, and on Windows no
// CR before each LF, so that it reads byte for byte as on every system.
TEST(SuiteReport, IsPlainLinesOnAPipe) {
  trov::Command command(SUITE_WITH_FAKE);
  command.env("FAKE_QUORL_MODE", "correct").arg("--test-threads").arg("1");
  const trov::Output output = trov::run(command);
  const std::string out(output.out.view());
  EXPECT_EQ(output.status, trov::ExitStatus::exited(0));
  EXPECT_THAT(out, HasSubstr("\ntest result: ok. 4 passed; 0 failed;"));
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(output.err.view(), "");
}

#ifndef _WIN32
// On a terminal the report is coloured: each verdict in the colour of what
// it says.
TEST(SuiteReport, IsColouredOnATerminal) {
  if (const std::string why = selftest::no_terminal(); !why.empty()) GTEST_SKIP() << why;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  std::string shown;
  {
    // Held open here until the suite has ended: the reader then reads all
    // the suite wrote, and stops at the terminal's end only after.
    const int held = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const selftest::JoinedThread reader([&] {
      char bytes[4096];
      for (ssize_t got = 0; (got = ::read(master, bytes, sizeof bytes)) > 0;) {
        shown.append(bytes, static_cast<std::size_t>(got));
      }
    });
    const std::vector<std::string> launcher = probe_exec({"--stdout", terminal});
    trov::Command command(launcher.front());
    for (std::size_t i = 1; i < launcher.size(); ++i) command.arg(launcher[i]);
    command.arg(SUITE_WITH_FAKE).arg("--test-threads").arg("1").env("FAKE_QUORL_MODE", "correct");
    std::optional<trov::Output> output;
    try {
      output = trov::run(command);
    } catch (const std::system_error& e) {
      ADD_FAILURE() << e.what();
    }
    ::close(held);
    if (output) {
      EXPECT_EQ(output->status, trov::ExitStatus::exited(0)) << output->err.view();
    }
  }
  ::close(master);
  EXPECT_THAT(shown, HasSubstr("test emits_auto_pick_on_clean_startup ... \x1b[32mok\x1b[0m")) << shown;
  EXPECT_THAT(shown, HasSubstr("test result: \x1b[32mok\x1b[0m.")) << shown;
}
#endif

// The help names the suite as its file is named, without its directory
// (or, on Windows, its .exe).
TEST(SuiteReport, HelpNamesTheProgramByItsFileName) {
  const trov::Output output = trov::run(trov::Command(SUITE_WITH_FAKE).arg("--help"));
  EXPECT_EQ(output.status, trov::ExitStatus::exited(0));
  EXPECT_THAT(std::string(output.out.view()), HasSubstr("Usage: suite_with_fake [OPTIONS] [FILTERS...]\n"));
}

#ifdef _WIN32
// On a console the report is coloured through virtual-terminal sequences,
// which the console shows as colours only once the suite has turned them on.
TEST(SuiteReport, ColoursAConsoleThatTakesTerminalSequences) {
  if (support::under_wine()) GTEST_SKIP() << "Wine opens a new console only in a window, and there is no display";
  ::FreeConsole();
  ASSERT_NE(::AllocConsole(), 0);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  DWORD mode = 0;
  ASSERT_NE(::GetConsoleMode(console, &mode), 0);
  // As a console starts: escape sequences shown as text, unless turned on.
  ASSERT_NE(::SetConsoleMode(console, mode & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_PROCESSING)), 0);
  ::SetEnvironmentVariableW(L"FAKE_QUORL_MODE", L"correct");
  std::wstring line = L"suite --exact emits_auto_pick_on_clean_startup";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = console;
  startup.hStdError = console;
  PROCESS_INFORMATION info{};
  ASSERT_NE(::CreateProcessW(support::wide(SUITE_WITH_FAKE).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &startup, &info),
            0);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  ::SetEnvironmentVariableW(L"FAKE_QUORL_MODE", nullptr);
  // The screen: "... ok" in green, and no escape shown as text.
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  ASSERT_NE(::GetConsoleScreenBufferInfo(console, &screen), 0);
  const DWORD cells = static_cast<DWORD>(screen.dwSize.X) * static_cast<DWORD>(screen.dwCursorPosition.Y + 1);
  std::wstring text(cells, L' ');
  std::vector<WORD> colours(cells);
  DWORD n = 0;
  ::ReadConsoleOutputCharacterW(console, text.data(), cells, COORD{0, 0}, &n);
  ::ReadConsoleOutputAttribute(console, colours.data(), cells, COORD{0, 0}, &n);
  ::CloseHandle(console);
  ::FreeConsole();
  const std::size_t ok = text.find(L"emits_auto_pick_on_clean_startup ... ok");
  ASSERT_NE(ok, std::wstring::npos) << support::narrow(text);
  const std::size_t word = ok + std::wstring_view(L"emits_auto_pick_on_clean_startup ... ").size();
  EXPECT_EQ(colours[word] & 0x7U, FOREGROUND_GREEN);
  EXPECT_EQ(text.find(L"[32m"), std::wstring::npos) << support::narrow(text);
}
#endif

// A strict tool checks everything the suite owes it and fails every test
// otherwise; the suite's own environment is made as hostile as possible.
class StrictTool : public ::testing::Test {
 protected:
  SuiteRun hostile() const {
    return {SUITE_WITH_FAKE,
            {{"FAKE_QUORL_MODE", "strict"},
                    {support::kTempVariable, trov::path_to_text(tmp.path())},
                    {"FAKE_EXPECT_CWD", trov::path_to_text(fs::current_path())},
                    {"QUORL_HANDOFF_CHILD", "junk"},
                    {"TROV_TRAMPOLINE_GUARD", "junk"},
                    {"QUORL_ECHO_COMMUNE", "junk"},
                    {"QUORL_SKIP_RESUME", "junk"},
                    {"CLAUDE_CODE_TEAM_NAME", "junk"},
                    {"QUORL_SESSION_ID", "junk-session"},
                    {"FAKE_EXPECT_QUORL_SESSION_ID", "junk-session"}}};
  }

  void expect_all_pass(const SuiteReport& report) const {
    EXPECT_EQ(report.status, trov::ExitStatus::exited(0)) << report.stderr_text;
    for (const char* name : kTests) EXPECT_EQ(report.outcome.at(name), pass) << name;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "a temporary home was left behind";
  }

  trov::TempDir tmp = trov::TempDir::create();
};

TEST_F(StrictTool, GetsExactlyWhatTheHookIsOwedWhateverTrovHomeHeld) {
#ifdef _WIN32
  // A Windows value is UTF-16 and may hold an unpaired surrogate.
  const std::optional<std::string> trov_homes[] = {std::nullopt, "C:\\Users\\user\\.trov", "C:\\tmp\\\xED\xA0\x80-lone"};
#else
  const std::optional<std::string> trov_homes[] = {std::nullopt, "/home/user/.trov", "/tmp/\xFF\xFE-not-utf8"};
#endif
  for (const auto& trov_home : trov_homes) {
    SuiteRun how = hostile();
    how.env.emplace_back("TROV_HOME", trov_home);
    expect_all_pass(run_suite(how));
  }
}

TEST_F(StrictTool, IsBrokenByAMissingRemoval) {
  // The strict tool is no check that cannot fail: without the junk
  // expectation it sees QUORL_SESSION_ID and says so.
  SuiteRun how = hostile();
  how.env.emplace_back("FAKE_EXPECT_QUORL_SESSION_ID", std::nullopt);
  const SuiteReport report = run_suite(how);
  EXPECT_EQ(report.status, trov::ExitStatus::exited(101));
  EXPECT_THAT(report.outcome.at("rejects_velin_wrapper_agent_type").value_or(""), HasSubstr("[QUORL_SESSION_ID is wrong]"));
  EXPECT_EQ(report.outcome.at("coexists_with_ambrel_reorientation_on_clear"), pass) << "clear sets it itself";
}

TEST_F(StrictTool, SameResultsOnOneThreadOnManyAndOneTestAlone) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--test-threads", "1"}, std::vector<std::string>{"--test-threads", "8"}}) {
    SuiteRun how = hostile();
    how.args = args;
    expect_all_pass(run_suite(how));
  }
  for (const char* name : kTests) {
    SuiteRun how = hostile();
    how.args = {"--exact", name};
    const SuiteReport report = run_suite(how);
    EXPECT_EQ(report.status, trov::ExitStatus::exited(0));
    ASSERT_EQ(report.outcome.size(), 1U);
    EXPECT_EQ(report.outcome.at(name), pass);
  }
}

// A user called Zoë: the temporary directory's path is not ASCII, and the
// home below it must reach the tool as the very same path.
TEST_F(StrictTool, GetsItsHomeWholeUnderATemporaryDirectoryNamedInAnyScript) {
  const fs::path base = tmp.path() / trov::path_from_text("Zo\xC3\xAB \xE4\xB8\xAD");
  fs::create_directory(base);
  SuiteRun how = hostile();
  how.env.emplace_back(support::kTempVariable, trov::path_to_text(base));
  const SuiteReport report = run_suite(how);
  EXPECT_EQ(report.status, trov::ExitStatus::exited(0)) << report.stderr_text;
  for (const char* name : kTests) EXPECT_EQ(report.outcome.at(name), pass) << name;
  EXPECT_TRUE(fs::is_empty(base)) << "a temporary home was left behind";
  fs::remove(base);
}

TEST_F(StrictTool, RunsThroughTheConfiguredLauncher) {
  SuiteRun how = hostile();
  how.suite = SUITE_WITH_LAUNCHER;
  how.env.emplace_back("FAKE_EXPECT_LAUNCHED", "1");
  // Through /usr/bin/env the tool's parent is env's parent, still the suite;
  // on Windows the launcher is the probe, both paths with spaces.
  expect_all_pass(run_suite(how));
}

// A strict tool that finds one fault fails three tests; rerun by hand, it
// must find that fault and no other, so the rerun gave it everything the
// suite did: the launcher, the home's place and privacy, the variables set
// and removed, the input. The homes sit under a directory whose name holds
// a quote, a space and (but on Windows) a line break.
TEST_F(StrictTool, ReproducesThroughTheLauncherUnderAnAwkwardTemporaryDirectory) {
#ifdef _WIN32
  const fs::path awkward = tmp.path() / "it's a home";
#else
  const fs::path awkward = tmp.path() / "it's a\nhome";
#endif
  fs::create_directory(awkward);
  SuiteRun how = in(awkward, hostile());
  how.suite = SUITE_WITH_LAUNCHER;
  how.set("FAKE_EXPECT_LAUNCHED", "1").set("FAKE_EXPECT_QUORL_SESSION_ID", std::nullopt);
  const SuiteReport report = run_suite(how);
  EXPECT_EQ(report.status, trov::ExitStatus::exited(101));
  const trov::TempDir work = trov::TempDir::create();
  for (const char* name : {"emits_auto_pick_on_clean_startup", "rejects_velin_wrapper_agent_type",
                           "rejects_silently_when_handoff_child"}) {
    EXPECT_THAT(report.outcome.at(name).value_or(""), HasSubstr("STRICT VIOLATION <trov-live-auto-pick> auto-pick: [QUORL_SESSION_ID is wrong]\n"));
    expect_reproduced(report, name, how, work.path());
  }
}

TEST(Survival, SymbolicLinksInTheHomeNeverLeadTheCleanUpOutside) {
  const trov::TempDir tmp = trov::TempDir::create();
  const trov::TempDir outside = trov::TempDir::create();
#ifdef _WIN32
  if (!windows_links::makes_junctions(tmp.path().native())) {
    GTEST_SKIP() << "this system makes no junction (Wine 8 refuses FSCTL_SET_REPARSE_POINT), so the tool "
                    "cannot put a link in the home";
  }
#endif
  trov::write_file(outside.path() / "keep.txt", "precious");
  const SuiteReport report =
      run_mode("symlink-out", SuiteRun()
                                  .set(support::kTempVariable, trov::path_to_text(tmp.path()))
                                  .set("FAKE_QUORL_OUTSIDE", trov::path_to_text(outside.path())));
  EXPECT_EQ(report.status, trov::ExitStatus::exited(0));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Two hundred runs (a fifth under a sanitizer or Wine), or as many as fit in
// a minute on a slow machine: what leaks shows in the first runs already, and
// the test stays far below its limit.
TEST(Survival, TwoHundredSuiteRunsLeaveNothingBehind) {
  const auto budget_end = std::chrono::steady_clock::now() + support::soak_budget();
  const trov::TempDir tmp = trov::TempDir::create();
  // A first run lets the system make what it makes once per process (Wine
  // opens two handles of its own then); only what grows run by run leaks.
  static_cast<void>(run_mode("correct", SuiteRun().set(support::kTempVariable, trov::path_to_text(tmp.path()))));
  const std::size_t fds_before = support::open_handles();
  int lost = 0;
  for (int i = 0; i < support::soak_rounds(200) && std::chrono::steady_clock::now() < budget_end;) {
    SuiteReport report;
    try {
      report = run_mode("correct", SuiteRun().set(support::kTempVariable, trov::path_to_text(tmp.path())));
    } catch (const std::system_error& e) {
      // The suite's own start lost.
      if (!support::wine_lost_a_start(e.what()) || lost >= support::kLostStartsTolerated) throw;
      ++lost;
      continue;
    }
    std::string failures;
    bool only_lost_starts = true;
    for (const auto& [name, message] : report.outcome) {
      if (!message) continue;
      failures += name + ": " + *message + "\n";
      only_lost_starts = only_lost_starts && support::wine_lost_a_start(*message);
    }
    if (!failures.empty() && only_lost_starts && lost < support::kLostStartsTolerated) {
      ++lost;
      continue;
    }
    ASSERT_EQ(report.status, trov::ExitStatus::exited(0)) << "run " << i << ": " << report.stderr_text << failures;
    ++i;
  }
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "a temporary home survived";
  EXPECT_EQ(support::open_handles(), fds_before);
  EXPECT_FALSE(support::child_left()) << "a child process was left behind";
}

// Rebuilds the fake tool's flood text.
std::string flood_text(std::size_t n, unsigned salt) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    text[i] = i % 100 == 99 ? '\n' : static_cast<char>('a' + (i * 7 + i / 4096 + salt) % 26);
  }
  return text;
}

TEST(Survival, FloodOfSixtyFourMebibytesPerStreamArrivesWhole) {
  // Sanitized builds check every byte they touch: a sixteenth of it there,
  // still far past the pipes and the first growths of the capture.
  constexpr std::size_t kBytes = std::size_t{selftest::kSanitized ? 4 : 64} << 20U;
  SuiteRun how;
  how.set("FAKE_QUORL_FLOOD_BYTES", std::to_string(kBytes));
  how.args = {"--exact", "emits_auto_pick_on_clean_startup", "rejects_velin_wrapper_agent_type"};
  const SuiteReport report = run_mode("flood", how);
  const auto& emits = report.outcome.at("emits_auto_pick_on_clean_startup");
  const auto& velin = report.outcome.at("rejects_velin_wrapper_agent_type");
  ASSERT_TRUE(emits && velin);
  // Compare digests, not 64 MiB strings, so a failure stays readable.
  const std::hash<std::string> digest;
  EXPECT_EQ(digest(*emits), digest(exit_message("exit status: 1", flood_text(kBytes, 2))));
  EXPECT_EQ(digest(*velin), digest(velin_out(flood_text(kBytes, 1) + "<trov-live-auto-pick>\n")));
}

#ifndef _WIN32
// --- the temporary home: private, and deleted whatever the tool left in it ---

void expect_all_pass_leaving_nothing(const SuiteReport& report, const fs::path& tmp, const std::string& what,
                                     const std::vector<std::string>& tests = {std::begin(kTests), std::end(kTests)}) {
  EXPECT_EQ(report.status.to_string(), "exit status: 0") << what << "; stderr: " << report.stderr_text;
  EXPECT_EQ(report.outcome.size(), tests.size()) << what;
  for (const std::string& name : tests) {
    const auto got = report.outcome.find(name);
    ASSERT_NE(got, report.outcome.end()) << what << ": " << name << " was not reported; stderr: " << report.stderr_text;
    EXPECT_EQ(got->second, pass) << what << " / " << name;
  }
  EXPECT_TRUE(fs::is_empty(tmp)) << what << ": a temporary home was left behind";
}

TEST(TemporaryHome, IsPrivateAndDeletedWhateverTheUmask) {
  // The strict tool fails every test unless its home is exactly mode 0700;
  // as an unprivileged user a home or a registry locked by the umask would
  // also fail the test that registers a live instance.
  for (const char* mask : {"0577", "0777"}) {
    const trov::TempDir tmp = trov::TempDir::create();
    SuiteRun how;
    how.set("FAKE_QUORL_MODE", "strict")
        .set("TMPDIR", tmp.path().string())
        .set("QUORL_SESSION_ID", std::nullopt)
        .set("FAKE_EXPECT_QUORL_SESSION_ID", std::nullopt)
        .set("FAKE_EXPECT_CWD", std::nullopt)
        .set("FAKE_EXPECT_LAUNCHED", std::nullopt);
    how.launcher = unprivileged(tmp.path(), {"--umask", mask});
    expect_all_pass_leaving_nothing(run_suite(how), tmp.path(), std::string("umask ") + mask);
  }
}

TEST(TemporaryHome, IsDeletedHoweverTheToolLockedItUp) {
  // A read-only directory holding files and an unreadable one; the home
  // itself made read-only, or inaccessible.
  for (const char* mode : {"read-only-dir", "home-0500", "home-0000"}) {
    const trov::TempDir tmp = trov::TempDir::create();
    SuiteRun how;
    how.set("TMPDIR", tmp.path().string());
    how.launcher = unprivileged(tmp.path());
    expect_all_pass_leaving_nothing(run_mode(mode, how), tmp.path(), mode);
  }
}

TEST(TemporaryHome, IsDeletedAtAnyDepthUnderTightLimits) {
  // Deeper than the descriptor limit; deep enough to overflow a 256 KiB
  // stack with one frame per level (about 2,500 levels do in this build).
  struct Limit {
    const char* rlimit;
    const char* depth;
  };
  for (const Limit& limit : {Limit{"nofile=64", "1100"}, Limit{"stack=262144", "6000"}}) {
    if (selftest::kSanitized && std::string_view(limit.rlimit).starts_with("stack")) {
      // A sanitizer's runtime alone needs more stack than this.
      std::cout << "[  NOTE    ] " << limit.rlimit << " is not tried under a sanitizer\n";
      continue;
    }
    const trov::TempDir tmp = trov::TempDir::create();
    SuiteRun how;
    how.set("TMPDIR", tmp.path().string()).set("FAKE_QUORL_DEPTH", limit.depth);
    how.launcher = probe_exec({"--rlimit", limit.rlimit});
    expect_all_pass_leaving_nothing(run_mode("deep-tree", how), tmp.path(),
                                    std::string(limit.rlimit) + ", depth " + limit.depth);
  }
}

TEST(TemporaryHome, AnUnusableTmpdirIsNamedInEveryTest) {
  const trov::TempDir tmp = trov::TempDir::create();
  const fs::path file = tmp.path() / "a-file";
  trov::write_file(file, "not a directory");
  ASSERT_FALSE(fs::exists("/nonexistent"));
  const std::pair<std::string, std::string> bases[] = {{"/nonexistent", selftest::os_text(ENOENT)},
                                                       {file.string(), selftest::os_text(ENOTDIR)}};
  for (const char* suite : {SUITE_WITH_FAKE, SUITE_WITH_REFERENCE}) {
    for (const auto& [base, error] : bases) {
      const SuiteReport report = run_suite(SuiteRun{suite}.set("TMPDIR", base));
      EXPECT_EQ(report.status, trov::ExitStatus::exited(101)) << suite << " / " << base;
      for (const char* name : kTests) {
        const auto got = report.outcome.find(name);
        ASSERT_NE(got, report.outcome.end()) << name << " was not reported; stderr: " << report.stderr_text;
        EXPECT_EQ(got->second, "error: cannot create a temporary home in " + base + " (from TMPDIR): " + error)
            << suite << " / " << name;
      }
    }
  }
}
#endif

TEST(ReferenceTool, PassesAllFourOnOneThreadAndOnMany) {
  for (const char* threads : {"1", "8"}) {
    const SuiteReport report = run_suite({SUITE_WITH_REFERENCE, {}, {"--test-threads", threads}});
    EXPECT_EQ(report.status, trov::ExitStatus::exited(0));
    ASSERT_EQ(report.outcome.size(), 4U);
    for (const char* name : kTests) EXPECT_EQ(report.outcome.at(name), pass) << name;
  }
}

}  // namespace
}  // namespace fault_catalogue_test
