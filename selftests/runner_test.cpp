// The test runner: selection, report, exit status and threads.
#include "trov/runner.hpp"

#include <signal.h>
#ifdef __linux__
#include <sched.h>
#endif
#ifndef _WIN32
#include <unistd.h>
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "joined_thread.hpp"
#include "runner/report.hpp"
#include "os_text.hpp"
#include "trov/error.hpp"
#include "trov/file.hpp"
#include "trov/process.hpp"
#include "processes.hpp"
#include "system.hpp"
#include "trov/temp_dir.hpp"
#include "trov/env.hpp"
#include "trov/script.hpp"
#include "support.hpp"

namespace runner_test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs trov::test::run in this process on small tables of entries and checks its exit status and
// the text left in its two sinks. The local run helper does this for tests that need no more;
// those that need a stop handle, a sink of their own or a short notice period call trov::test::run
// directly. Test bodies are plain functions without arguments, so what they share with the test
// around them lives in globals, which that test sets or resets before the run. Where a check
// depends on the order of the report, the run is given one thread.
void passes() {}
// The message has a blank line and ends in a byte that is not valid UTF-8, so a report must keep
// the first and replace the second.
void fails() { throw trov::test::Failure("rule broken; got stdout:\nline 1\n\nline 3 \xFF"); }
void throws_runtime_error() { throw std::runtime_error("could not create the home"); }
void throws_int() { throw 42; }
// The length is given because a string built from the literal alone would end at the NUL: 6 bytes,
// the NUL and 5 more make 12.
void fails_with_nul() { throw trov::test::Failure(std::string("before\0after", 12)); }

// Makes an ordinary entry: not ignored, not expected to abort, placed at column 6 of tests/t.cpp.
// The last number of the place is the column just past the name, so for alpha_passes it is 6 + 12
// = 18. The name comes in as a view, so its text has to outlive the table.
constexpr trov::test::Entry entry(std::string_view name, void (*body)(), std::uint32_t line = 10) {
  return {name, false, {}, false, trov::test::Kind::integration, {"tests/t.cpp", line, 6, 6 + static_cast<std::uint32_t>(name.size())}, body};
}

// What one run left behind: its exit status and the whole text of both sinks.
struct Report {
  int status;
  std::string out;
  std::string err;
};

// Runs the table with sinks of its own under the suite name "suite", which the usage line and the
// JUnit report repeat. The arguments are views and must stay valid until the call returns.
// `terminal` tells the runner whether to take its output for a terminal.
Report run(std::span<const trov::test::Entry> table, std::vector<std::string_view> args, bool terminal = false) {
  trov::test::StringSink out;
  trov::test::StringSink err;
  const int status = trov::test::run(table, args, {out, err, terminal}, "suite");
  return {status, out.text(), err.text()};
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Drops the one part of a report that varies from run to run.
std::string without_time(const std::string& report) {
  // The pattern wants exactly two decimals. A time in another form is left in place and makes the
  // exact comparison fail.
  return std::regex_replace(report, std::regex(R"(finished in \d+\.\d\ds)"), "finished in T");
}

// The failure stands between two passes, which shows that the run goes on after it, and each entry
// has its own line number so that a wrong place in a report would show.
const trov::test::Entry kMixed[] = {
    entry("alpha_passes", passes, 11),
    entry("beta_fails", fails, 22),
    entry("gamma_passes", passes, 33),
};

TEST(Runner, ReportsAFailureWithItsPlaceAndExactMessage) {
  const Report r = run(kMixed, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 101);
  // The whole report is compared, blank lines included, which needs the fixed order of one thread.
  // The message's last byte, 0xFF, comes out as the three bytes of U+FFFD.
  EXPECT_EQ(without_time(r.out),
            "\nrunning 3 tests\n"
            "test alpha_passes ... ok\n"
            "test beta_fails ... FAILED\n"
            "test gamma_passes ... ok\n"
            "\nfailures:\n\n"
            "---- beta_fails at tests/t.cpp:22:6 ----\n"
            "rule broken; got stdout:\nline 1\n\nline 3 \xEF\xBF\xBD\n"
            "\nfailures:\n"
            "    beta_fails\n"
            "\ntest result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in T\n\n");
  EXPECT_EQ(r.err, "");
}

TEST(Runner, AMessageWithNulBytesIsReportedWhole) {
  const trov::test::Entry table[] = {entry("nul", fails_with_nul)};
  // The length covers the embedded NUL: 5 bytes of "----" and newline, 6 of "before", the NUL and
  // 6 of "after" and newline make 18.
  EXPECT_THAT(run(table, {}).out, HasSubstr(std::string("----\nbefore\0after\n", 18)));
}

TEST(Runner, AllPassingExitsZero) {
  const trov::test::Entry table[] = {entry("one", passes), entry("two", passes)};
  const Report r = run(table, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out;"));
}

TEST(Runner, AnyExceptionFailsTheTestAndTheOthersStillRun) {
  const trov::test::Entry table[] = {entry("a_error", throws_runtime_error), entry("b_int", throws_int),
                                     entry("c_ok", passes)};
  // With two threads the result lines may come in either order, so the checks below look for
  // separate parts. Only the closing list of failures has a fixed order, by name.
  const Report r = run(table, {"--test-threads", "2"});
  EXPECT_EQ(r.status, 101);
  EXPECT_THAT(r.out, HasSubstr("---- a_error at tests/t.cpp:10:6 ----\nerror: could not create the home\n"));
  // An int carries no message, so the report can give only a general sentence where a
  // std::exception gives its what().
  EXPECT_THAT(r.out, HasSubstr("---- b_int at tests/t.cpp:10:6 ----\nerror: the test threw an exception"));
  EXPECT_THAT(r.out, HasSubstr("test c_ok ... ok\n"));
  EXPECT_THAT(r.out, HasSubstr("\n\nfailures:\n    a_error\n    b_int\n"));
  EXPECT_THAT(r.out, HasSubstr("1 passed; 2 failed;"));
}

// Arguments for a run, the names that must then run, and how many tests must be counted as
// filtered out. The names have to be listed in sorted order, because the test sorts those it finds
// before comparing.
struct Selection {
  std::vector<std::string_view> args;
  std::vector<std::string> ran;
  int filtered_out;
};

class RunnerSelection : public ::testing::TestWithParam<Selection> {};

TEST_P(RunnerSelection, RunsExactlyTheChosenTests) {
  static const trov::test::Entry table[] = {entry("clear_case", passes), entry("clean_startup", passes),
                                            entry("handoff_child", passes), entry("velin_wrapper", passes)};
  const Selection& s = GetParam();
  const Report r = run(table, s.args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> ran;
  std::smatch m;
  // Only lines that end a test with ok match. The closing "test result: ok." does not, as it has
  // no three dots after its second word.
  const std::regex line(R"(test (\S+) \.\.\. ok)");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it) {
    ran.push_back((*it)[1]);
  }
  // The expected lists are in alphabetical order while the table is not: clear_case stands before
  // clean_startup in it.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, s.ran);
  // The space in front keeps a count of 2 from matching the end of a larger number such as 12.
  EXPECT_THAT(r.out, HasSubstr(" " + std::to_string(s.filtered_out) + " filtered out;"));
}

// Filters match any part of a name, and one match is enough: "clear" and "velin" select two of the
// four tests and filter out two. --exact also governs --skip, so skipping "clear" removes nothing,
// since no test has just that name. After a bare --, the word --skip is itself a filter, and no
// name contains it. --ignored selects only ignored entries, of which this table has none. The last
// case gives options that must be accepted without changing the selection.
INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerSelection,
    ::testing::Values(
        Selection{{}, {"clean_startup", "clear_case", "handoff_child", "velin_wrapper"}, 0},
        Selection{{"cle"}, {"clean_startup", "clear_case"}, 2},
        Selection{{"clear", "velin"}, {"clear_case", "velin_wrapper"}, 2},
        Selection{{"--exact", "clear"}, {}, 4},
        Selection{{"--exact", "clear_case"}, {"clear_case"}, 3},
        Selection{{"--skip", "cle"}, {"handoff_child", "velin_wrapper"}, 2},
        Selection{{"--skip", "clear", "--skip=velin"}, {"clean_startup", "handoff_child"}, 2},
        Selection{{"--exact", "--skip", "clear"}, {"clean_startup", "clear_case", "handoff_child", "velin_wrapper"}, 0},
        Selection{{"c", "--skip", "clean"}, {"clear_case", "handoff_child"}, 2},
        Selection{{"--", "--skip"}, {}, 4},
        Selection{{"--ignored"}, {}, 4},
        Selection{{"--include-ignored", "--nocapture", "--show-output", "--test"},
                  {"clean_startup", "clear_case", "handoff_child", "velin_wrapper"}, 0}));

struct EmptySelection {
  std::vector<std::string_view> args;
  int status;
  std::string err;  // all of standard error
  const char* result;  // the report's verdict
};

class RunnerEmptySelection : public ::testing::TestWithParam<EmptySelection> {};

// A filter that matches nothing (a test renamed, a name mistyped in a CI
// line) is said, and fails the run when asked to; a selection that holds a
// test is not touched.
TEST_P(RunnerEmptySelection, IsSaidAndFailsOnlyWhenAsked) {
  const EmptySelection& c = GetParam();
  const Report r = run(kMixed, c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_THAT(r.out, HasSubstr(std::string("\ntest result: ") + c.result + ". "));
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerEmptySelection,
    ::testing::Values(
        EmptySelection{{"no-such-test"},
                       0,
                       "warning: no test matches the filter 'no-such-test'; 3 tests filtered out "
                       "(--no-tests=fail makes this an error)\n",
                       "ok"},
        EmptySelection{{"--no-tests=warn", "x", "y", "--skip", "z"},
                       0,
                       "warning: no test matches the filters 'x', 'y' and --skip 'z'; 3 tests filtered out "
                       "(--no-tests=fail makes this an error)\n",
                       "ok"},
        EmptySelection{{"--exact", "alpha", "--no-tests=fail"},
                       101,
                       "error: no test matches the filter 'alpha' (--exact); 3 tests filtered out\n",
                       "FAILED"},
        EmptySelection{{"--no-tests", "fail", "--skip", "a"},
                       101,
                       "error: no test matches --skip 'a'; 3 tests filtered out\n",
                       "FAILED"},
        EmptySelection{{"--ignored", "--no-tests=fail"},
                       101,
                       "error: no test matches --ignored; 3 tests filtered out\n",
                       "FAILED"},
        EmptySelection{{"--no-tests=pass", "no-such-test"}, 0, "", "ok"},
        EmptySelection{{"--no-tests=fail", "--exact", "alpha_passes"}, 0, "", "ok"},
        EmptySelection{{"--no-tests=fail", "--skip", "beta"}, 0, "", "ok"},
        EmptySelection{{"--no-tests=fail", "beta"}, 101, "", "FAILED"}));

// One test left out is "1 test", not "1 tests" (nor "0 tests"/"2 tests").
TEST(Runner, AnEmptySelectionCountsOneTestLeftOutInTheSingular) {
  const trov::test::Entry one[] = {entry("alpha_passes", passes, 11)};
  const Report r = run(one, {"--no-tests=fail", "zzz"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err, "error: no test matches the filter 'zzz'; 1 test filtered out\n");
}

TEST(Runner, AnEmptyTableIsAnEmptySelection) {
  const Report r = run({}, {"--no-tests=fail"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err, "error: no test matches: there are no tests\n");
}

// The machine-readable forms say what standard error says, in valid UTF-8
// whatever bytes the filter held.
TEST(Runner, JsonAndJunitSayThatNothingWasSelected) {
  const std::string ill_formed = "caf\xC3";
  const Report warned = run(kMixed, {"--format", "json", ill_formed});
  EXPECT_EQ(warned.status, 0) << warned.err;
  std::vector<nlohmann::json> events;
  std::istringstream lines(warned.out);
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(events.size(), 2U) << warned.out;
  EXPECT_EQ(events[1]["event"], "ok");
  EXPECT_EQ(events[1]["warning"], "no test matches the filter 'caf\xEF\xBF\xBD'; 3 tests filtered out");
  EXPECT_FALSE(events[1].contains("error"));

  const Report failed = run(kMixed, {"--format", "json", "--no-tests=fail", "zzz"});
  EXPECT_EQ(failed.status, 101);
  const auto last = nlohmann::json::parse(failed.out.substr(failed.out.rfind('{')));
  EXPECT_EQ(last["event"], "failed");
  EXPECT_EQ(last["error"], "no test matches the filter 'zzz'; 3 tests filtered out");

  const Report junit = run(kMixed, {"--format", "junit", "--no-tests=fail", "a<b"});
  EXPECT_EQ(junit.status, 101);
  EXPECT_THAT(junit.out, HasSubstr("tests=\"0\" skipped=\"0\" time=\""));
  EXPECT_THAT(junit.out, HasSubstr("\">\n<properties>\n<property name=\"error\" value=\"no test matches the filter "
                                   "'a&lt;b'; 3 tests filtered out\"/>\n</properties>\n</testsuite>\n"));
  EXPECT_THAT(run(kMixed, {"--format", "junit", "zzz"}).out, HasSubstr("<property name=\"warning\" value=\"no test"));
  EXPECT_THAT(run(kMixed, {"--format", "junit"}).out, Not(HasSubstr("<properties>")));
}

// What the suite tests against is told to the machine-readable reports
// only; the report for people stays libtest's.
TEST(Runner, ReportPropertiesGoIntoJsonAndJunitOnly) {
  const trov::test::ReportProperty properties[] = {{"quorl", "/opt/my \"quorl\" & co"}, {"built", "caf\xC3"}};
  const auto report = [&](const std::vector<std::string_view>& args) {
    trov::test::StringSink out;
    trov::test::StringSink err;
    const int status =
        trov::test::run(kMixed, args, {out, err, false}, "suite", {nullptr, std::chrono::seconds(60), nullptr, properties});
    EXPECT_EQ(status, 101) << err.text();
    return out.text();
  };
  const std::string json = report({"--format", "json"});
  const auto started = nlohmann::json::parse(json.substr(0, json.find('\n')));
  EXPECT_EQ(started["event"], "started");
  EXPECT_EQ(started["properties"], nlohmann::json({{"quorl", "/opt/my \"quorl\" & co"}, {"built", "caf\xEF\xBF\xBD"}}));
  EXPECT_THAT(report({"--format", "junit"}),
              HasSubstr("\">\n<properties>\n<property name=\"quorl\" value=\"/opt/my &quot;quorl&quot; &amp; co\"/>\n"
                        "<property name=\"built\" value=\"caf\xEF\xBF\xBD\"/>\n</properties>\n<testcase "));
  const trov::TempDir dir = trov::TempDir::create();
  const std::string file = trov::path_to_text(dir.path() / "report.xml");
  const std::string pretty = report({"--junit", file});
  EXPECT_THAT(pretty, Not(HasSubstr("quorl")));
  std::ifstream in(dir.path() / "report.xml", std::ios::binary);
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(xml, HasSubstr("<property name=\"quorl\" value=\"/opt/my"));
}

TEST(Runner, ListsOneLinePerTestThenACount) {
  // Status 0 although beta_fails is in the table: listing does not run the bodies.
  const Report all = run(kMixed, {"--list"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, "alpha_passes: test\nbeta_fails: test\ngamma_passes: test\n\n3 tests, 0 benchmarks\n");
  // Filters apply to the list as well, and the count reads "1 test" in the singular.
  const Report some = run(kMixed, {"--list", "beta"});
  EXPECT_EQ(some.out, "beta_fails: test\n\n1 test, 0 benchmarks\n");
  // With -q the blank line and the count are left out, so that only names remain.
  const Report terse = run(kMixed, {"--list", "-q"});
  EXPECT_EQ(terse.out, "alpha_passes: test\nbeta_fails: test\ngamma_passes: test\n");
}

// Arguments the runner must refuse, with a part of the message it must print on standard error.
struct BadOption {
  std::vector<std::string_view> args;
  std::string message;
};

class RunnerInvalidOptions : public ::testing::TestWithParam<BadOption> {};

TEST_P(RunnerInvalidOptions, ExitWith101AndAClearMessage) {
  const BadOption& c = GetParam();
  const Report r = run(kMixed, c.args);
  EXPECT_EQ(r.status, 101);
  EXPECT_THAT(r.err, HasSubstr(c.message));
  // Not even the "running 3 tests" line may appear, so the options have to be checked before the
  // report begins.
  EXPECT_EQ(r.out, "") << "no test may run";
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerInvalidOptions,
    ::testing::Values(BadOption{{"--frobnicate"}, "error: Unrecognized option: '--frobnicate'"},
                      BadOption{{"-x"}, "error: Unrecognized option: '-x'"},
                      BadOption{{"--test-threads", "0"}, "--test-threads must be a number > 0"},
                      BadOption{{"--test-threads=many"}, "--test-threads must be a number > 0, got 'many'"},
                      BadOption{{"--test-threads"}, "Argument to option '--test-threads' missing"},
                      BadOption{{"--skip"}, "Argument to option '--skip' missing"},
                      BadOption{{"--color", "sometimes"}, "--color must be auto, always, or never"},
                      BadOption{{"--format", "xml"}, "--format must be pretty, terse, json or junit"},
                      BadOption{{"--no-tests", "error"}, "--no-tests must be fail, warn or pass (was error)"},
                      BadOption{{"--no-tests"}, "Argument to option '--no-tests' missing"},
                      BadOption{{"--exact=yes"}, "Option '--exact' does not take an argument"},
                      BadOption{{"--list=yes"}, "Option '--list' does not take an argument"},
                      BadOption{{"--quiet=yes"}, "Option '--quiet' does not take an argument"},
                      BadOption{{"--help=yes"}, "Option '--help' does not take an argument"},
                      BadOption{{"--ignored=yes"}, "Option '--ignored' does not take an argument"},
                      BadOption{{"--include-ignored=yes"}, "Option '--include-ignored' does not take an argument"},
                      BadOption{{"--report-time=yes"}, "Option '--report-time' does not take an argument"},
                      BadOption{{"--shuffle=yes"}, "Option '--shuffle' does not take an argument"},
                      BadOption{{"--keep-failed=yes"}, "Option '--keep-failed' does not take an argument"},
                      BadOption{{"--show-output=yes"}, "Option '--show-output' does not take an argument"},
                      BadOption{{"--shuffle-seed", "x"}, "--shuffle-seed must be a number"},
                      BadOption{{"--shuffle-seed", "12x"}, "--shuffle-seed must be a number, got '12x'"},
                      BadOption{{"--timeout", "0"}, "--timeout must be a number of seconds > 0, got '0'"},
                      BadOption{{"--timeout", "-1"}, "--timeout must be a number of seconds > 0"},
                      BadOption{{"--timeout=soon"}, "--timeout must be a number of seconds > 0, got 'soon'"},
                      BadOption{{"--ignored", "--include-ignored"}, "conflict"},
                      BadOption{{"-q", "--format", "json"}, "conflict"}));

// The terse format: a mark per test, "i" for an ignored one, and a line
// break after each 88 marks; the count says "test" for one.
TEST(Runner, TerseMarksWrapAfterEightyEightTests) {
  std::vector<std::string> names;
  for (int i = 0; i < 90; ++i) names.push_back("t" + std::to_string(100 + i));
  std::vector<trov::test::Entry> table;
  for (const std::string& name : names) table.push_back(entry(name, passes));
  table[89].ignored = true;
  const Report r = run(table, {"--format", "terse", "--test-threads", "1"});
  EXPECT_THAT(r.out, HasSubstr("\nrunning 90 tests\n" + std::string(88, '.') + "\n.i\n"));
  const trov::test::Entry one[] = {entry("only", passes)};
  EXPECT_THAT(run(one, {"--format", "terse"}).out, HasSubstr("\nrunning 1 test\n.\n"));
}

// The reports' escapes, byte by byte at each edge: control characters
// (the last one, those with one and two hex digits), the characters with
// escapes of their own, U+FFFE and U+FFFF (not XML characters) beside
// U+FFFD and a cut sequence, which stay as they are.
TEST(ReportEscapes, EachCharacterAsJsonAndXmlCarryIt) {
  const struct {
    std::string in;
    std::string json;
    std::string xml;
  } cases[] = {
      {"plain text ~", "plain text ~", "plain text ~"},
      {std::string("\x01\x0f\x10\x1f\x00", 5), "\\u0001\\u000f\\u0010\\u001f\\u0000",
       "\\u{1}\\u{f}\\u{10}\\u{1f}\\u{0}"},
      {"\b\f\t\n\r\"\\", "\\b\\f\\t\\n\\r\\\"\\\\", "\\u{8}\\u{c}&#9;&#10;&#13;&quot;\\"},
      {"a\xEF\xBF\xBE" "b\xEF\xBF\xBF", "a\xEF\xBF\xBE" "b\xEF\xBF\xBF", "a\\u{fffe}b\\u{ffff}"},
      {"\xEF\xBF\xBD\xEF\xBF", "\xEF\xBF\xBD\xEF\xBF", "\xEF\xBF\xBD\xEF\xBF"},
      {"<&>", "<&>", "&lt;&amp;&gt;"},
  };
  for (const auto& c : cases) {
    trov::test::StringSink json;
    trov::test::detail::write_json_escaped(json, c.in);
    EXPECT_EQ(json.text(), c.json) << c.json;
    trov::test::StringSink xml;
    trov::test::detail::write_xml_escaped(xml, c.in, true);
    EXPECT_EQ(xml.text(), c.xml) << c.xml;
  }
  trov::test::StringSink text;
  trov::test::detail::write_xml_escaped(text, "\"\t\n", false);
  EXPECT_EQ(text.text(), "\"\t\n") << "an element's text keeps quotes and line breaks";
}

TEST(Runner, HelpListsEveryOption) {
  const Report r = run(kMixed, {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* option : {"--exact", "--skip", "--list", "--test-threads", "--quiet", "--color", "--format",
                             "--junit", "--report-time", "--shuffle", "--shuffle-seed", "--show-output",
                             "--nocapture", "--no-capture", "--ignored", "--include-ignored", "--timeout",
                             "--keep-failed", "--no-tests", "--help"}) {
    EXPECT_THAT(r.out, HasSubstr(option));
  }
  EXPECT_THAT(r.out, HasSubstr("Usage: suite [OPTIONS] [FILTERS...]"));
  // Kept homes stay until removed by hand, and the help says how.
  EXPECT_THAT(r.out, HasSubstr("no later run removes them"));
  EXPECT_THAT(r.out, HasSubstr("rm -rf"));
  // An installed suite has no source tree beside it: the last line names
  // the docs by their paths in the source.
  EXPECT_THAT(r.out, EndsWith("\n\nDocumentation: README.md and docs/ in the source tree of the auto-pick suite\n"));
}

TEST(Runner, ColoursOnlyWhenAskedOrOnATerminal) {
  const trov::test::Entry table[] = {entry("a", passes), entry("b", fails)};
  EXPECT_THAT(run(table, {}, true).out, HasSubstr("test a ... \x1b[32mok\x1b[0m"));
  EXPECT_THAT(run(table, {}, true).out, HasSubstr("test b ... \x1b[31mFAILED\x1b[0m"));
  EXPECT_THAT(run(table, {"--color", "always"}).out, HasSubstr("\x1b[32mok"));
  EXPECT_THAT(run(table, {}).out, Not(HasSubstr("\x1b[")));
  EXPECT_THAT(run(table, {"--color=never"}, true).out, Not(HasSubstr("\x1b[")));
  // The summary's word in the colour of what it says.
  EXPECT_THAT(run(table, {}, true).out, HasSubstr("test result: \x1b[31mFAILED\x1b[0m."));
  const trov::test::Entry good[] = {entry("a", passes)};
  EXPECT_THAT(run(good, {}, true).out, HasSubstr("test result: \x1b[32mok\x1b[0m."));
}

TEST(Runner, QuietPrintsOneCharacterPerTest) {
  const Report r = run(kMixed, {"-q", "--test-threads", "1"});
  // One character stands for each test, in the order they ran, so the middle F is beta_fails only
  // because one thread keeps the table order.
  EXPECT_THAT(r.out, HasSubstr("\nrunning 3 tests\n.F.\n"));
  EXPECT_THAT(r.out, HasSubstr("---- beta_fails at tests/t.cpp:22:6 ----\n"));
  EXPECT_THAT(r.out, HasSubstr("test result: FAILED."));
}

TEST(Runner, ReportTimeShowsEachDuration) {
  const Report r = run(kMixed, {"--report-time"});
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(test alpha_passes \.\.\. ok <\d+\.\d{3}s>)"))) << r.out;
  // In JSON too, for each test that ran, not for an ignored one.
  trov::test::Entry table[] = {entry("ran", passes), entry("skipped", passes)};
  table[1].ignored = true;
  std::map<std::string, bool> timed;
  std::istringstream lines(run(table, {"--report-time", "--format", "json"}).out);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line);
    if (event["type"] == "test" && event["event"] != "started") timed[event["name"]] = event.contains("exec_time");
  }
  EXPECT_EQ(timed, (std::map<std::string, bool>{{"ran", true}, {"skipped", false}}));
}

// Reads the test names from a pretty report in the order of their result lines, whatever the
// results were. This is the order of running only if the run had one thread.
std::vector<std::string> order_of(const std::string& out) {
  std::vector<std::string> names;
  const std::regex line(R"(test (\S+) \.\.\.)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

TEST(Runner, ShuffleSeedGivesARepeatableOrderAndIsPrinted) {
  std::vector<trov::test::Entry> table;
  // Static, so that the names the entries are made from stay in place for the whole test.
  static const std::string names[] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"};
  for (const auto& n : names) table.push_back(entry(n, passes));
  const Report a = run(table, {"--shuffle-seed", "7", "--test-threads", "1"});
  const Report b = run(table, {"--shuffle-seed=7", "--test-threads", "1"});
  EXPECT_THAT(a.out, HasSubstr("shuffle seed: 7\n"));
  EXPECT_EQ(order_of(a.out), order_of(b.out));
  // Two equal orders would also come from a runner that ignored its seed, so the shuffled order
  // must differ from the order of the table too.
  EXPECT_NE(order_of(a.out), order_of(run(table, {"--test-threads", "1"}).out)) << "seed 7 kept the table order";
  const Report random = run(table, {"--shuffle"});
  // Without a seed the runner picks one itself, and has to print it, or the order could not be had
  // again.
  EXPECT_TRUE(std::regex_search(random.out, std::regex(R"(shuffle seed: \d+\n)")));
}

TEST(Runner, IgnoredAndShouldAbortEntriesFollowTheirSettings) {
  const trov::test::Entry table[] = {
      {"ignored_one", true, "slow", false, trov::test::Kind::unit, {"t.cpp", 1, 1, 12}, fails},
      {"must_abort", false, {}, true, trov::test::Kind::unit, {"t.cpp", 2, 1, 11}, fails},
      {"must_abort_but_returns", false, {}, true, trov::test::Kind::unit, {"t.cpp", 3, 1, 23}, passes},
  };
  const Report r = run(table, {"--test-threads", "1"});
  EXPECT_THAT(r.out, HasSubstr("test ignored_one ... ignored\n"));
  EXPECT_THAT(r.out, HasSubstr("test must_abort ... ok\n"));
  EXPECT_THAT(r.out, HasSubstr("test must_abort_but_returns ... FAILED\n"));
  EXPECT_THAT(r.out, HasSubstr("1 passed; 1 failed; 1 ignored;"));
  // An ignored test is skipped, not an error; each test is one element.
  const std::string junit = run(table, {"--format", "junit", "--test-threads", "1"}).out;
  EXPECT_THAT(junit, HasSubstr(R"(errors="0" failures="1" tests="3" skipped="1")"));
  EXPECT_EQ(occurrences(junit, "<testcase "), 3U) << junit;
  EXPECT_EQ(occurrences(junit, "</testcase>"), 2U) << junit;
  EXPECT_THAT(junit, EndsWith("</testcase>\n</testsuite>\n</testsuites>\n"));
  EXPECT_THAT(run(table, {"--include-ignored", "ignored_one"}).out, HasSubstr("test ignored_one ... FAILED\n"));
}

// Two tests that can only both finish when they run at the same time.
std::mutex meet_mutex;
std::condition_variable meet_cv;
// How many bodies have reached meet(). It stays at 2 after a run, so a test that uses meet() must
// set it back to 0 first.
int arrived = 0;
// Counts itself, wakes the other body and waits until both have arrived. The second to arrive
// finds the condition true and does not wait. On a single worker the first would wait in vain for
// 20 seconds and then fail, so the time limit turns a hang into a failure.
void meet() {
  std::unique_lock lock(meet_mutex);
  ++arrived;
  meet_cv.notify_all();
  if (!meet_cv.wait_for(lock, std::chrono::seconds(20), [] { return arrived >= 2; })) {
    throw trov::test::Failure("the other test never ran alongside");
  }
}

std::atomic<int> running{0};
// The highest value `running` has reached. Nothing lowers it by itself, so each test that reads it
// sets it to 0 before its run.
std::atomic<int> most_running{0};
// Raises most_running to the number of bodies now inside this function. When the exchange fails,
// it loads the current value into `seen`, so the loop tries again only while its own number is
// still higher. If this body counted 2 and another thread has stored 3 meanwhile, the loop ends
// and the 3 stays.
void count_concurrency() {
  const int now = ++running;
  int seen = most_running.load();
  while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
  }
  // Holds the body open for a moment, so that a second worker would have time to overlap with it
  // and be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  --running;
}

TEST(Runner, RunsTestsOnSeveralThreadsAtOnce) {
  // Left over from an earlier run, a count of 2 would let both bodies return without meeting.
  arrived = 0;
  const trov::test::Entry table[] = {entry("meet_a", meet), entry("meet_b", meet)};
  const Report r = run(table, {"--test-threads", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Runner, OneThreadRunsTestsOneAfterAnother) {
  most_running = 0;
  const trov::test::Entry table[] = {entry("c1", count_concurrency), entry("c2", count_concurrency),
                                     entry("c3", count_concurrency), entry("c4", count_concurrency)};
  const Report r = run(table, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 0);
  // Exactly 1 also shows that the bodies ran at all, since 0 would mean that none did.
  EXPECT_EQ(most_running.load(), 1);
}

#ifdef __linux__
// Narrows the calling thread, and so the threads it starts, to one of the
// processors it may run on, as taskset or a container's CPU set does.
class OneProcessor {
 public:
  // Saves the present set of processors, then allows only the lowest one in it. Choosing from the
  // saved set matters: processor 0 may be outside it, and the system refuses a set without an
  // allowed processor. The 0 given to both calls stands for the calling thread.
  OneProcessor() {
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) throw trov::os_error(errno, "sched_getaffinity");
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (::sched_setaffinity(0, sizeof one, &one) != 0) throw trov::os_error(errno, "sched_setaffinity");
  }
  // Not copyable, because a copy would put the saved set back a second time, perhaps while the
  // original is still meant to be narrowed.
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;
  // Gives the thread its old set back, so that later tests on it are not held to one processor.
  ~OneProcessor() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_{};
};

TEST(Runner, ByDefaultStartsOneThreadPerProcessorItMayRunOn) {
  most_running = 0;
  const trov::test::Entry table[] = {entry("c1", count_concurrency), entry("c2", count_concurrency),
                                     entry("c3", count_concurrency), entry("c4", count_concurrency)};
  Report r{};
  {
    const OneProcessor narrowed;
    r = run(table, {});
  }
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(most_running.load(), 1) << "more than one worker on a process allowed one processor";
}
#endif

#ifndef _WIN32
// A JUnit file that cannot take the report is closed all the same: a
// process that runs suites in turn must not run out of descriptors.
TEST(Runner, AJUnitFileThatCannotBeWrittenIsClosed) {
  if (const std::string why = selftest::no_dev_full(); !why.empty()) GTEST_SKIP() << why;
  const int free_before = ::dup(0);
  ::close(free_before);
  const Report r = run(kMixed, {"--junit", "/dev/full", "--test-threads", "1"});
  EXPECT_EQ(r.status, 101);
  EXPECT_THAT(r.err, HasSubstr("error: cannot write the JUnit report file /dev/full: " + selftest::os_text(ENOSPC)));
  const int free_after = ::dup(0);
  ::close(free_after);
  EXPECT_EQ(free_after, free_before) << "the report file was left open";
}
#endif

TEST(Runner, JsonFormatWritesOneEventPerLine) {
  const Report r = run(kMixed, {"--format", "json", "--test-threads", "1"});
  EXPECT_EQ(r.status, 101);
  std::vector<std::string> events;
  std::istringstream lines(r.out);
  std::string failed_stdout;
  // Each line is parsed by itself, so an event spread over two lines, or an empty line, throws and
  // fails the test.
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line);
    events.push_back(event["type"].get<std::string>() + ":" + event["event"].get<std::string>());
    // The field is kept here and compared after the loop, where a test that never reported its
    // failure leaves it empty.
    if (event["event"] == "failed" && event["type"] == "test") failed_stdout = event["stdout"];
    if (event["type"] == "suite" && event["event"] == "failed") {
      EXPECT_EQ(event["passed"], 2);
      EXPECT_EQ(event["failed"], 1);
      EXPECT_EQ(event["filtered_out"], 0);
    }
  }
  EXPECT_THAT(events, ElementsAre("suite:started", "test:started", "test:ok", "test:started", "test:failed",
                                  "test:started", "test:ok", "suite:failed"));
  // The parser has undone the JSON escapes, so this is the place line and the message as the
  // pretty format gives them, again with U+FFFD for the invalid byte.
  EXPECT_EQ(failed_stdout,
            "---- beta_fails at tests/t.cpp:22:6 ----\nrule broken; got stdout:\nline 1\n\nline 3 \xEF\xBF\xBD\n");
}

// A user called Zoë keeps reports under her name; on Windows the file is
// opened by its UTF-16 path, whatever the ANSI code page.
TEST(Runner, WritesTheJUnitReportToAPathInAnyScript) {
  const trov::TempDir dir = trov::TempDir::create();
  const std::string folder = trov::path_to_text(dir.path()) + "/Zo\xC3\xAB \xE4\xB8\xAD";
  std::filesystem::create_directory(trov::path_from_text(folder));
  const std::string report = folder + "/r\xC3\xA9sultat.xml";
#ifndef _WIN32
  const int free_before = ::dup(0);
  ::close(free_before);
#endif
  const Report r = run(kMixed, {"--junit", report, "--test-threads", "1"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.err, "");
#ifndef _WIN32
  const int free_after = ::dup(0);
  ::close(free_after);
  EXPECT_EQ(free_after, free_before) << "the report file was left open";
#endif
  std::ifstream in(trov::path_from_text(report), std::ios::binary);
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(xml, HasSubstr(R"(<testsuite name="suite" package="suite" id="0" errors="0" failures="1" tests="3")"));
}

void fails_a() { throw trov::test::Failure("a broke"); }
void fails_b() { throw trov::test::Failure("b broke"); }

TEST(Runner, FailuresAreListedByNameWhateverOrderTheyFinishedIn) {
  const trov::test::Entry table[] = {entry("a_fails", fails_a), entry("b_fails", fails_b)};
  // A seed that runs b before a.
  std::string seed;
  // Looks for a seed that reverses the pair instead of naming one, so the test does not depend on
  // how the runner shuffles. The loop stops at the first hit, and the assertion after it covers
  // the case of none in 100.
  for (int s = 0; s < 100 && seed.empty(); ++s) {
    // The string made from the number lives until the end of this whole condition, which keeps the
    // view of it in the arguments valid during the run.
    if (order_of(run(table, {"--shuffle-seed", std::to_string(s), "--test-threads", "1"}).out) ==
        std::vector<std::string>{"b_fails", "a_fails"}) {
      seed = std::to_string(s);
    }
  }
  ASSERT_FALSE(seed.empty()) << "no seed puts b first";
  const Report r = run(table, {"--shuffle-seed", seed, "--test-threads", "1"});
  // b_fails ran first, and yet its message comes after that of a_fails.
  EXPECT_THAT(r.out, HasSubstr("---- a_fails at tests/t.cpp:10:6 ----\na broke\n\n---- b_fails at tests/t.cpp:10:6 ----"));
  EXPECT_THAT(r.out, HasSubstr("failures:\n    a_fails\n    b_fails\n"));
}

void fails_with_cr() { throw trov::test::Failure("first\r\nsecond\rthird"); }

// --- what a failure report gives to rerun a test's tool by hand ---

// A test body that runs a tool in a home of its own and then fails, as the
// suite's do; on request it keeps its home.
trov::Command rerun_tool() { return std::move(trov::Command(TROV_PROBE).arg("exit").arg("0").input("the input")); }

// The script the runner gives for the body below: sh's, or cmd's taking
// its input from the kit beside the home.
std::string expected_script(const std::filesystem::path& home, std::string_view test) {
  // Puts together by hand what the runner should have gathered from the body's notes: title,
  // command, home and the one fixture. A change to the tool or the fixture in the body must be
  // made here as well.
  const trov::Rerun rerun{"the tool run of " + std::string(test), rerun_tool(), home, {{"file", trov::FixtureText("x")}}};
#ifdef _WIN32
  // The kit is named after the home with ".kit" added, and the cmd script needs this path for the
  // tool's input.
  return trov::cmd_script(rerun, trov::path_to_text(home) + ".kit");
#else
  return trov::sh_script(rerun);
#endif
}

#ifdef _WIN32
constexpr std::string_view kRerunHeading = "To rerun it by hand, save this as a .cmd file and run it with cmd /c:";
#else
constexpr std::string_view kRerunHeading = "To rerun it by hand, run this with sh:";
#endif

// The homes the failing body below made.
std::vector<std::filesystem::path> rerun_homes;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Tells the runner its home, its fixture and its command, then fails, so that the report has all
// it needs for a script. The command is really run once and then noted in a fresh copy. The home
// goes away when the exception leaves this function, unless the guard inside keeps it.
void runs_its_tool_then_fails() {
  trov::TempDir home = trov::TempDir::create("rerun-");
  // Written down for the test to read, since the path is chosen at run time and the directory may
  // be gone by then.
  rerun_homes.push_back(home.path());
  trov::test::note_home(home.path());
  trov::write_file(home.path() / "file", "x");
  trov::test::note_fixture(home.path() / "file", trov::FixtureText("x"));
  // Keeps the home when an exception leaves the body and the run asked for it. It has to be
  // declared after the home: locals are destroyed in reverse order, so it can still call keep()
  // before the home's own destructor runs.
  struct KeepOnFailure {
    explicit KeepOnFailure(trov::TempDir& h) : home(h) {}
    trov::TempDir& home;
    // The number of exceptions in flight when the guard is made. Only a higher number in the
    // destructor means that this body is being left by a throw.
    int uncaught = std::uncaught_exceptions();
    KeepOnFailure(const KeepOnFailure&) = delete;
    KeepOnFailure& operator=(const KeepOnFailure&) = delete;
    ~KeepOnFailure() {
      if (std::uncaught_exceptions() > uncaught && trov::test::keeps_failed_home()) home.keep();
    }
  } keep{home};
  static_cast<void>(trov::run(rerun_tool()));
  trov::test::note_run(rerun_tool());
  throw trov::test::Failure("rule broken after the run");
}

// Notes a home but no command, so its failure must come without a script. It has no guard either,
// so its home goes even when failed homes are to be kept.
void fails_before_its_tool_runs() {
  const trov::TempDir home = trov::TempDir::create("rerun-");
  trov::test::note_home(home.path());
  throw trov::test::Failure("no tool to run");
}

// Notes a command and then passes; nothing of it may appear in a report.
void runs_its_tool_and_passes() {
  const trov::TempDir home = trov::TempDir::create("rerun-");
  trov::test::note_home(home.path());
  trov::test::note_run(rerun_tool());
}

// One entry for each case: a failure with a command noted, a failure without one, and a pass with
// one. Only the first may yield a script.
const trov::test::Entry kRerun[] = {
    entry("after_the_run", runs_its_tool_then_fails, 10),
    entry("before_the_run", fails_before_its_tool_runs, 20),
    entry("passes_after_the_run", runs_its_tool_and_passes, 30),
};

// Points the variable for temporary files at a directory of its own, so that the homes made by the
// bodies land there and can be counted after the run. The list of homes starts empty for each
// test, because it is a global that earlier tests have filled.
class RunnerRerun : public ::testing::Test {
 protected:
  RunnerRerun() { rerun_homes.clear(); }
  // Declared before the guard for the variable: it is made while the old value still holds, and
  // removed only after that value is back.
  const trov::TempDir base = trov::TempDir::create();
  // Through a pointer: the guard's destructor may throw, a fixture's may not.
  const std::unique_ptr<trov::EnvVarGuard> tmpdir =
      std::make_unique<trov::EnvVarGuard>(support::kTempVariable, trov::path_to_text(base.path()));
};

TEST_F(RunnerRerun, AFailureAfterTheToolRanGivesTheScriptUnderItsMessage) {
  const Report r = run(kRerun, {"--test-threads", "1"});
  // Stops the test here if the body did not run, since the next line reads the first element.
  ASSERT_EQ(rerun_homes.size(), 1U);
  const std::string script = expected_script(rerun_homes[0], "after_the_run");
  // One unbroken text: message, blank line, heading, script, and then directly the next failure,
  // which has no heading or script before the closing list.
  EXPECT_THAT(r.out, HasSubstr("---- after_the_run at tests/t.cpp:10:6 ----\nrule broken after the run\n\n" +
                               std::string(kRerunHeading) + "\n" + script + "\n---- before_the_run at tests/t.cpp:20:6 ----\nno tool to run\n\nfailures:"));
  // An empty base also means that no kit was written, as a kit would stand beside its home.
  EXPECT_TRUE(std::filesystem::is_empty(base.path())) << "a home was kept without --keep-failed";
}

TEST_F(RunnerRerun, JsonCarriesTheScriptInAFieldOfItsOwn) {
  const Report r = run(kRerun, {"--format", "json", "--test-threads", "1"});
  ASSERT_EQ(rerun_homes.size(), 1U);
  // Failed tests by name, so that the checks below do not depend on the order of the events.
  std::map<std::string, nlohmann::json> failed;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line);
    if (event["type"] == "test" && event["event"] == "failed") failed[event["name"]] = event;
  }
  ASSERT_EQ(failed.size(), 2U);
  // The stdout field holds the place and the message only; the script must not be repeated in it.
  EXPECT_EQ(failed["after_the_run"]["stdout"], "---- after_the_run at tests/t.cpp:10:6 ----\nrule broken after the run\n");
  EXPECT_EQ(failed["after_the_run"]["reproduce"], expected_script(rerun_homes[0], "after_the_run"));
  // The field has to be absent, not empty, when there is nothing to rerun.
  EXPECT_FALSE(failed["before_the_run"].contains("reproduce"));
  EXPECT_FALSE(failed["after_the_run"].contains("kept_home"));
}

TEST_F(RunnerRerun, JunitCarriesTheScriptInTheFailuresText) {
  const Report r = run(kRerun, {"--format", "junit", "--test-threads", "1"});
  ASSERT_EQ(rerun_homes.size(), 1U);
  std::string script;
  for (const char c : expected_script(rerun_homes[0], "after_the_run")) {
    // The same escapes an XML text needs, applied to the expected script. A carriage return
    // becomes a reference because a parser would otherwise turn it into a newline; quotes stay as
    // they are.
    script += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '\r' ? "&#13;" : std::string(1, c);
  }
  EXPECT_THAT(r.out, HasSubstr("rule broken after the run\n" + std::string(kRerunHeading) + "\n" + script +
                               "</failure>"));
  // The closing tag comes right after the message, so no heading was added to a failure without a
  // command.
  EXPECT_THAT(r.out, HasSubstr("no tool to run</failure>"));
}

TEST_F(RunnerRerun, KeepFailedKeepsTheHomeOfAFailureWithAKit) {
  const Report r = run(kRerun, {"--keep-failed", "--test-threads", "1"});
  ASSERT_EQ(rerun_homes.size(), 1U);
  const std::string home = trov::path_to_text(rerun_homes[0]);
  EXPECT_THAT(r.out, HasSubstr("\nKept home: " + home + "\nKit: " + home + ".kit ("));
  EXPECT_TRUE(std::filesystem::exists(rerun_homes[0] / "file"));
  // The command was given its input as text, and the kit must hold it as a file for the script to
  // read.
  EXPECT_TRUE(std::filesystem::exists(trov::path_from_text(home + ".kit") / "stdin"));
  // The bodies that did not keep their homes left nothing.
  std::size_t left = 0;
  // The home and its kit both begin with "rerun-", the kit being the home's name with ".kit"
  // added. One kept home therefore counts as 2, and any home left by the other two bodies would
  // raise the number.
  for (const auto& e : std::filesystem::directory_iterator(base.path())) {
    left += e.path().filename().string().starts_with("rerun-") ? 1 : 0;
  }
  EXPECT_EQ(left, 2U) << "the kept home and its kit";
  EXPECT_THAT(r.out, HasSubstr("no tool to run\n\nfailures:"));
}

// A test that notes a second home: the fixture starts over there, and
// what it notes outside the home (beside it, or named relative) is no part
// of it, which a fresh home could not hold.
void notes_a_second_home_then_fails() {
  const trov::TempDir first = trov::TempDir::create("rerun-");
  const trov::TempDir second = trov::TempDir::create("rerun-");
  rerun_homes.push_back(second.path());
  trov::test::note_home(first.path());
  trov::test::note_fixture(first.path() / "stale", trov::FixtureText("of the first home"));
  trov::test::note_home(second.path());
  trov::test::note_fixture(second.path() / "file", trov::FixtureText("x"));
  trov::test::note_fixture(second.path() / ".." / "beside", trov::FixtureText("outside"));
  trov::test::note_fixture(first.path() / "other", trov::FixtureText("outside"));
  trov::test::note_fixture("relative", trov::FixtureText("outside"));
  trov::test::note_run(rerun_tool());
  throw trov::test::Failure("rule broken after the run");
}

TEST_F(RunnerRerun, TheFixtureIsWhatTheLastHomeHeld) {
  const trov::test::Entry table[] = {entry("second_home", notes_a_second_home_then_fails)};
  const Report r = run(table, {});
  ASSERT_EQ(rerun_homes.size(), 1U);
  EXPECT_THAT(r.out, HasSubstr(std::string(kRerunHeading) + "\n" + expected_script(rerun_homes[0], "second_home") + "\n"));
}

TEST(Runner, JunitKeepsACarriageReturnAsACharacterReference) {
  const trov::test::Entry table[] = {entry("cr", fails_with_cr)};
  const Report r = run(table, {"--format", "junit"});
  // Only the newline ends the first line, so the carriage return before it still belongs to the
  // headline and must survive in the attribute.
  EXPECT_THAT(r.out, HasSubstr(R"(<failure type="assert" message="first&#13;">)"));
  EXPECT_THAT(r.out, HasSubstr("tests/t.cpp:10:6\nfirst&#13;\nsecond&#13;third</failure>"));
}

// One ASCII byte, then é (two bytes each): the 1,024th byte is a lead, so
// the cut at 1,024 bytes falls inside the 512th character.
std::string long_first_line() {
  std::string line = "a";
  for (int i = 0; i < 1000; ++i) line += "\xC3\xA9";
  return line;
}

void fails_with_a_long_line() { throw trov::test::Failure(long_first_line() + "\nrest"); }

TEST(Runner, JunitSummarisesALongFirstLineWithinACharacterBoundary) {
  const trov::test::Entry table[] = {entry("long", fails_with_a_long_line)};
  const std::string out = run(table, {"--format", "junit"}).out;
  // The 9 is the length of the text searched for, which puts the start just behind the opening
  // quote. The next quote ends the value, as one inside it would be written as a reference.
  const std::size_t start = out.find("message=\"") + 9;
  const std::string attribute = out.substr(start, out.find('"', start) - start);
  // One byte and 511 whole characters of two bytes make 1 + 1022 = 1023; the next character would
  // end at 1025.
  EXPECT_EQ(attribute, long_first_line().substr(0, 1023));
  // The body keeps the whole line.
  EXPECT_THAT(out, HasSubstr(long_first_line() + "\nrest</failure>"));
}

// The first line of a message, as the JUnit attribute and what() carry it:
// whole up to 1,024 bytes, else cut there or just before, at the start of a
// character, whatever the length of the one the cut falls in.
TEST(RunnerReport, AHeadlineIsCutAtTheStartOfACharacter) {
  // One character each of two, three and four bytes, the lengths a non-ASCII character can have in
  // UTF-8.
  const std::string characters[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const std::string& character : characters) {
    // Each further ASCII byte moves the characters along by one, so that the cut falls once at
    // every position within a character.
    for (std::size_t ascii = 0; ascii < character.size(); ++ascii) {
      std::string line(ascii, 'a');
      while (line.size() < 1100) line += character;
      // The ASCII bytes and as many whole characters as fit in the rest of 1,024 bytes. For
      // three-byte characters after no ASCII byte this is 1024 / 3 = 341 characters, or 1,023
      // bytes; after one ASCII byte it is 1 + 341 * 3 = 1,024. The division must come first, as it
      // drops the character that does not fit.
      const std::size_t whole = ascii + (1024 - ascii) / character.size() * character.size();
      const std::string expected = line.substr(0, whole);
      const std::string message = line + "\nmore";
      EXPECT_EQ(trov::test::detail::headline(message), expected) << character.size() << " bytes after " << ascii;
      EXPECT_EQ(std::string(trov::test::Failure(message).what()), expected) << character.size() << " bytes after " << ascii;
    }
  }
  // The limit itself: 1,024 bytes stay whole, and one byte more is cut away.
  const std::string exactly(1024, 'x');
  EXPECT_EQ(trov::test::detail::headline(exactly + "\nmore"), exactly);
  EXPECT_EQ(trov::test::detail::headline(exactly + "y"), exactly);
  EXPECT_EQ(trov::test::detail::headline("short\nmore"), "short");
}

void fails_with_markup_in_its_first_line() {
  throw trov::test::Failure("tool said \"no\" & <left> 'x'\tend\nsecond \"line\"");
}

// In an attribute every quote, markup character and tab is a reference; the
// failure's text keeps quotes and tabs as they are.
TEST(Runner, JunitEscapesTheFirstLineForAnAttribute) {
  const trov::test::Entry table[] = {entry("markup", fails_with_markup_in_its_first_line)};
  const std::string out = run(table, {"--format", "junit"}).out;
  // A parser reads a raw tab in an attribute as a space, so only a reference preserves it. The
  // apostrophe can stay, because the value stands in double quotes.
  EXPECT_THAT(out, HasSubstr(R"(<failure type="assert" message="tool said &quot;no&quot; &amp; &lt;left&gt; 'x'&#9;end">)"));
  EXPECT_THAT(out, HasSubstr("tests/t.cpp:10:6\ntool said \"no\" &amp; &lt;left&gt; 'x'\tend\nsecond \"line\"</failure>"));
}

// --- stopping a run, limits on its children, and slow tests ---

// How the runner names the interruption a stop with SIGINT stands for.
#ifdef _WIN32
constexpr std::string_view kInterrupt = "Ctrl-C";
#else
constexpr std::string_view kInterrupt = "SIGINT";
#endif

// `text` with each "SIGINT" named as this system names it.
std::string as_named_here(std::string text) {
  // Moves on by the length of the new name after each replacement. Where that name is "SIGINT"
  // itself, searching again from the same place would find it for ever.
  for (std::size_t at = 0; (at = text.find("SIGINT", at)) != std::string::npos; at += kInterrupt.size()) {
    text.replace(at, 6, kInterrupt);
  }
  return text;
}

// Where the hanging child of `hangs` says it runs; set by each test using it.
std::filesystem::path hang_ready;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Runs a child that never ends, within the limits the runner gives the test.
void hangs() { static_cast<void>(trov::run(trov::Command(TROV_PROBE).arg("hang").arg(hang_ready.string()))); }

// With one thread the stop finds one test finished, one running and two not started, and the
// expected counts of 1 passed, 1 interrupted and 2 not run follow from this.
const trov::test::Entry kStopped[] = {entry("a_passes", passes), entry("b_hangs", hangs), entry("c_passes", passes),
                                      entry("d_passes", passes)};

// A report format and the parts that a stopped run must show in it, written with "SIGINT" and
// renamed for the system when compared.
struct StopCase {
  const char* format;
  std::vector<std::string> expected_out;
};

class RunnerStop : public ::testing::TestWithParam<StopCase> {};

// The stop comes while b_hangs runs its child, as a signal would bring it.
TEST_P(RunnerStop, EndsTheRunningChildAndReportsWhatWasNotRun) {
  const trov::TempDir dir = trov::TempDir::create();
  hang_ready = dir.path() / "ready";
  trov::test::RunStop stop;
  selftest::JoinedThread stopper([&] {
    if (selftest::wait_for_file(hang_ready)) stop.request(SIGINT);
  });
  trov::test::StringSink out;
  trov::test::StringSink err;
  const int status = trov::test::run(kStopped, {"--test-threads", "1", "--format", GetParam().format},
                                     {out, err, false}, "suite", {&stop});
  EXPECT_EQ(status, 101);
  EXPECT_EQ(stop.signal(), SIGINT);
  for (const std::string& part : GetParam().expected_out) EXPECT_THAT(out.text(), HasSubstr(as_named_here(part)));
  if (std::string_view(GetParam().format) == "junit") {
    // One element per test: passed, interrupted and the two not run.
    EXPECT_EQ(occurrences(out.text(), "<testcase "), 4U) << out.text();
    EXPECT_EQ(occurrences(out.text(), "</testcase>"), 3U) << out.text();
  }
  EXPECT_EQ(err.text(), as_named_here("error: interrupted by SIGINT while running b_hangs; 2 tests not run\n"));
  for (const auto pid : selftest::read_pids(hang_ready)) EXPECT_TRUE(selftest::ends_soon(pid)) << pid;
}

// In JUnit the interrupted test counts as an error and the tests not run as skipped, so failures
// stays at 0 while the run still ends with 101. The time is left out of the expected text, except
// for a test that never started, whose time must be 0.000.
INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerStop,
    ::testing::Values(
        StopCase{"pretty",
                 {"test a_passes ... ok\ntest b_hangs ... interrupted\n",
                  "\ninterrupted by SIGINT\ntests ended:\n    b_hangs\ntests not run:\n    c_passes\n    d_passes\n",
                  "\ntest result: FAILED. 1 passed; 0 failed; 1 interrupted; 2 not run; 0 ignored; 0 measured; 0 "
                  "filtered out; finished in "}},
        StopCase{"json",
                 {R"({"type":"test","name":"b_hangs","event":"interrupted"})",
                  R"({"type":"suite","event":"interrupted","cause":"interrupted by SIGINT","passed":1,"failed":0,)"
                  R"("interrupted":1,"not_run":2,"ignored":0,"measured":0,"filtered_out":0,)"}},
        StopCase{"junit",
                 {R"(errors="1" failures="0" tests="4" skipped="2")",
                  R"(name="b_hangs" file="tests/t.cpp" line="10" time=")",
                  R"(<error type="interrupted" message="interrupted by SIGINT"/>)",
                  R"(name="d_passes" file="tests/t.cpp" line="10" time="0.000"><skipped message="not run: )"
                  R"(interrupted by SIGINT"/></testcase>)"}}),
    [](const auto& info) { return std::string(info.param.format); });

#ifndef _WIN32
// A report destination that breaks at its `fail_at`-th write.
class BreakingSink final : public trov::test::Sink {
 public:
  BreakingSink(int fail_at, int error) : fail_at_(fail_at), error_(error) {}
  // Counts each write and throws from the chosen one on, so the destination stays broken for any
  // later attempt. The text keeps just what was written before.
  void write(std::string_view bytes) override {
    if (++writes_ >= fail_at_) throw trov::os_error(error_, "cannot write the report to standard output");
    text_.append(bytes);
  }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  int fail_at_;
  int error_;
  int writes_ = 0;
  std::string text_;
};

// An errno value for the failing write, the signal the stop must then report, with 0 for none, and
// the full text expected on standard error.
struct BrokenOutput {
  const char* name;
  int error;
  int signal;
  std::string note;
};

class RunnerOutput : public ::testing::TestWithParam<BrokenOutput> {};

// The first test's line cannot be written: no further test starts, and the
// run says why on standard error.
TEST_P(RunnerOutput, AFailedWriteStopsTheRun) {
  const BrokenOutput& c = GetParam();
  const trov::test::Entry table[] = {entry("one", passes), entry("two", passes), entry("three", passes)};
  // The first write is the "running 3 tests" line, so the second, with the result of the first
  // test, is the one that fails. That test has run by then, which is why the notes speak of 2
  // tests not run.
  BreakingSink out(2, c.error);
  trov::test::StringSink err;
  trov::test::RunStop stop;
  const int status = trov::test::run(table, {"--test-threads", "1"}, {out, err, false}, "suite", {&stop});
  EXPECT_EQ(status, 101);
  // A closed pipe counts as SIGPIPE, but a full device has no signal and gives 0. The stop
  // therefore has to be asked separately whether it was requested.
  EXPECT_EQ(stop.signal(), c.signal);
  EXPECT_TRUE(stop.requested());
  EXPECT_EQ(out.text(), "\nrunning 3 tests\n");
  EXPECT_EQ(err.text(), c.note);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerOutput,
    ::testing::Values(BrokenOutput{"broken_pipe", EPIPE, SIGPIPE,
                                   "error: interrupted by SIGPIPE: standard output was closed; 2 tests not run\n"},
                      BrokenOutput{"full_device", ENOSPC, 0,
                                   "error: stopped: cannot write the report to standard output: " +
                                       selftest::os_text(ENOSPC) + "; 2 tests not run\n"}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

TEST(RunnerLimits, TimeoutEndsAChildOfAnyTest) {
  const trov::TempDir dir = trov::TempDir::create();
  hang_ready = dir.path() / "ready";
  const trov::test::Entry table[] = {entry("b_hangs", hangs)};
  // Wine may take longer than 0.2 s to start the probe's child on a busy
  // machine, and a job it terminates meanwhile can miss the child it is
  // making, which then holds CTest's output open: there the child is given
  // time to start.
  const std::string limit = support::under_wine() ? "3" : "0.2";
  // The limit is a named string because the arguments hold only a view of it, and because the
  // message checked below repeats it as it was given.
  const Report r = run(table, {"--timeout", limit});
  EXPECT_EQ(r.status, 101);
#ifdef _WIN32
  // The job holds everything the probe starts.
  const char* ended = "with everything it started";
#else
  // This process is no reaper of orphans, as a suite is: the message claims
  // only the probe's process group.
  const char* ended = "with its process group";
#endif
  EXPECT_THAT(r.out, HasSubstr(std::string("---- b_hangs at tests/t.cpp:10:6 ----\nerror: ") + TROV_PROBE +
                               " was still running after its time limit of " + limit + " s and was ended, " + ended +
                               "\n"));
  // The probe starts a child of its own, so it is not enough that the probe has ended: each
  // process listed in the file must go.
  for (const auto pid : selftest::read_pids(hang_ready)) EXPECT_TRUE(selftest::ends_soon(pid)) << pid;
}

// Standard error shared by the runner's notice thread and a test body that
// waits to see the notices.
class WatchedSink final : public trov::test::Sink {
 public:
  // Appends under the lock and then wakes the waiting body, which searches the text again after
  // each write.
  void write(std::string_view bytes) override {
    const std::lock_guard lock(mutex_);
    text_.append(bytes);
    grown_.notify_all();
  }
  // Searches the whole text so far, so a notice that came before the call counts too. After 30
  // seconds without it the answer is false, which keeps a body from waiting for ever.
  bool wait_for(const std::string& part) {
    std::unique_lock lock(mutex_);
    return grown_.wait_for(lock, std::chrono::seconds(30), [&] { return text_.find(part) != std::string::npos; });
  }
  // Returns a copy made under the lock; a reference could be read while the notice thread is still
  // appending.
  std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable grown_;
  std::string text_;
};

// The sink that slow() waits on. It points at a local of the test below, so it has to be set
// before the run and is good only while that test lasts.
WatchedSink* notices_seen = nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Lasts until it has been mentioned for the third period.
void slow() {
  // With a period of 50 ms the third notice speaks of 3 * 0.05 = 0.15 seconds.
  if (!notices_seen->wait_for("test slow has been running for over 0.15 seconds\n")) {
    throw trov::test::Failure("no third notice");
  }
}

TEST(RunnerNotices, ASlowTestIsMentionedAfterEachPeriod) {
  WatchedSink err;
  notices_seen = &err;
  trov::test::StringSink out;
  // The quick test is there to show that a test which ends within the first period is not
  // mentioned.
  const trov::test::Entry table[] = {entry("quick", passes), entry("slow", slow)};
  // No stop object is given, and the period is cut to 50 ms so that three notices come quickly.
  const int status = trov::test::run(table, {"--test-threads", "2"}, {out, err, false}, "suite",
                                     {nullptr, std::chrono::milliseconds(50)});
  EXPECT_EQ(status, 0) << out.text();
  // The body returns on the third notice; a busy machine may let a fourth
  // through before the runner hears of it, never another test's or an
  // early one.
  const std::string text = err.text();
  const std::string first_three =
      "test slow has been running for over 0.05 seconds\n"
      "test slow has been running for over 0.1 seconds\n"
      "test slow has been running for over 0.15 seconds\n";
  EXPECT_TRUE(text.starts_with(first_three)) << text;
  // The length is checked first because substr throws when its start lies beyond the end. A text
  // that is too short has already failed the check above and leaves nothing to read here.
  std::istringstream later(text.size() > first_three.size() ? text.substr(first_three.size()) : std::string());
  for (std::string line; std::getline(later, line);) {
    EXPECT_TRUE(line.starts_with("test slow has been running for over ") && line.ends_with(" seconds")) << text;
  }
}

// A test that has ended is never mentioned again, however long the next
// one on its thread takes. (While it ran it may have been, on a machine
// slow enough: only what comes after the next test's first notice counts.)
TEST(RunnerNotices, AnEndedTestIsNotMentionedAgain) {
  WatchedSink err;
  notices_seen = &err;
  trov::test::StringSink out;
  const trov::test::Entry table[] = {entry("quick", passes), entry("slow", slow)};
  const int status = trov::test::run(table, {"--test-threads", "1"}, {out, err, false}, "suite",
                                     {nullptr, std::chrono::milliseconds(50)});
  EXPECT_EQ(status, 0) << out.text();
  const std::string text = err.text();
  const std::size_t slow_from = text.find("test slow ");
  ASSERT_NE(slow_from, std::string::npos) << text;
  EXPECT_EQ(text.find("test quick ", slow_from), std::string::npos) << text;
}

trov::test::TurnLock turn_lock{"the test lock"};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<bool> turn_taken{false};               // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Holds the turn until the other test's wait has been mentioned twice.
void holds_turn() {
  const std::lock_guard lock(turn_lock);
  turn_taken = true;
  if (!notices_seen->wait_for("test b_waits has been waiting for over 0.1 seconds for the test lock, held by a_holds\n")) {
    throw trov::test::Failure("no second notice of the wait");
  }
}

// Takes its turn once the other test has it, then runs until mentioned
// as running.
void waits_turn() {
  while (!turn_taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::lock_guard lock(turn_lock);
  if (!notices_seen->wait_for("test b_waits has been running for over 0.05 seconds\n")) {
    throw trov::test::Failure("no notice of the run");
  }
}

// A test that waits for its turn is said to wait, for what and held by
// whom, never to run; once it has its turn, its running time counts from
// then.
TEST(RunnerNotices, ATestWaitingForItsTurnIsSaidToWaitNotToRun) {
  WatchedSink err;
  notices_seen = &err;
  turn_taken = false;
  trov::test::StringSink out;
  const trov::test::Entry table[] = {entry("a_holds", holds_turn), entry("b_waits", waits_turn)};
  const int status = trov::test::run(table, {"--test-threads", "2"}, {out, err, false}, "suite",
                                     {nullptr, std::chrono::milliseconds(50)});
  EXPECT_EQ(status, 0) << out.text();
  const std::string text = err.text();
  std::istringstream lines(text);
  bool ran = false;
  int waits = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("test a_holds ")) {
      EXPECT_TRUE(line.starts_with("test a_holds has been running for over ")) << text;
    } else if (line.starts_with("test b_waits has been waiting for over ")) {
      ++waits;
      EXPECT_FALSE(ran) << "said to wait after it was said to run:\n" << text;
      EXPECT_TRUE(line.ends_with(" seconds for the test lock, held by a_holds")) << text;
    } else {
      EXPECT_TRUE(line.starts_with("test b_waits has been running for over ")) << text;
      // Its first period as a runner counts from its turn, not its start.
      if (!ran) {
        EXPECT_EQ(line, "test b_waits has been running for over 0.05 seconds") << text;
      }
      ran = true;
    }
  }
  EXPECT_GE(waits, 2) << text;
  EXPECT_TRUE(ran) << text;
}

// The lock names its holder while a test holds it, taken either way, and
// nobody once it is let go: a later notice of a test waiting for it must
// not name a test that is done with it.
void takes_and_lets_go_its_turn() {
  const auto holder = [] {
    const trov::test::Entry* e = turn_lock.holder();
    return e != nullptr ? std::string(e->name) : std::string("nobody");
  };
  std::string seen;
  turn_lock.lock();
  seen += "locked: " + holder();
  turn_lock.unlock();
  seen += "; unlocked: " + holder();
  if (turn_lock.try_lock()) {
    seen += "; tried: " + holder();
    turn_lock.unlock();
    seen += "; unlocked: " + holder();
  }
  if (seen != "locked: turns; unlocked: nobody; tried: turns; unlocked: nobody") throw trov::test::Failure(seen);
}

TEST(RunnerNotices, TheLockNamesItsHolderOnlyWhileItIsHeld) {
  const trov::test::Entry table[] = {entry("turns", takes_and_lets_go_its_turn)};
  const Report r = run(table, {});
  EXPECT_EQ(r.status, 0) << r.out;
}

// The run's seconds: the digits asked for, rounded, and a number too long
// for the first attempt's room still whole rather than cut or reformatted.
TEST(RunnerReport, SecondsHaveTheirDigitsWhateverTheirLength) {
  using trov::test::detail::fixed_point;
  // Rounded, not cut: 0.0258 to two digits is 0.03, where cutting would give 0.02.
  EXPECT_EQ(fixed_point(0.0258, 2), "0.03");
  EXPECT_EQ(fixed_point(12.5, 3), "12.500");
  // Without decimals the point goes too.
  EXPECT_EQ(fixed_point(0.0, 0), "0");
  const std::string huge = fixed_point(1e70, 3);
  // 1e70 has 71 digits before the point, and the point with three decimals adds 4, which makes 75
  // characters.
  EXPECT_EQ(huge.size(), 71U + 4U) << huge;
  // Only the first 16 digits are compared, because a double cannot hold 1e70 exactly and the later
  // digits need not be zeros.
  EXPECT_TRUE(huge.starts_with("1000000000000000")) << huge;
  EXPECT_TRUE(huge.ends_with(".000")) << huge;
}

// A test program out of memory before its run could start (a large
// allocation fails): it still exits as a failed run does and says why on
// standard error, and its report stays empty. The same program with room
// runs its test, so the failure is the allocation's.
TEST(RunnerEntry, OutOfMemoryFailsTheRunAndSaysWhy) {
  const struct {
    const char* shows;
    std::string name;  // the one --exact asks for
    trov::ExitStatus status;
    std::string out_begins;
    std::string err;
  } cases[] = {
      {"with room", "passes", trov::ExitStatus::exited(0), "\nrunning 1 test\ntest passes ... ok\n", ""},
      // An argument of 20,000 bytes is past what this program may allocate.
      {"out of memory", std::string(20'000, 'x'), trov::ExitStatus::exited(101), "",
       std::string("error: the test runner failed: ") + std::bad_alloc().what() + "\n"},
  };
  for (const auto& c : cases) {
    const trov::Output output = trov::run(trov::Command(TROV_RUNNER_WITHOUT_MEMORY).arg("--exact").arg(c.name));
    EXPECT_EQ(output.status, c.status) << c.shows << ": " << output.err.view();
    if (c.out_begins.empty()) {
      EXPECT_EQ(output.out.view(), "") << c.shows;
    } else {
      EXPECT_TRUE(output.out.view().starts_with(c.out_begins)) << c.shows << ": " << output.out.view();
    }
    EXPECT_EQ(output.err.view(), c.err) << c.shows;
  }
}

}  // namespace
}  // namespace runner_test
