// The suite's frame, fixture, command and envelope selection, taken from the
// suite's own source unit so that what is tested is what the suite runs.
#define AUTO_PICK_INTEGRATION_NO_MAIN
#include "tests/auto_pick_integration.cpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>

#include "support.hpp"

namespace suite_frame_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Binary mode keeps line ends as they are on disk, so comparisons are byte for byte. A file that
// cannot be opened reads as an empty string, not as an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A set puts the names in sorted order, whatever order the directory yields them in, so
// ElementsAre can list them. It looks one level deep: subdirectories appear by name and are not
// entered.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string record_for(unsigned long pid) {
  // The documented example record, for a suite whose pid is 812. Each 812
  // is replaced once, left to right: a pid that holds 812 itself (18121,
  // say) must not be taken for another one to replace.
  const std::string example =
      R"({"quorl_id":"phase33-test-clear","started":"2026-05-16 00:00:00 PDT","mode":"listen","pid":812,)"
      R"("session_id":"00000000-0000-4000-8000-000000000000","state":"live","parent_pid":812})";
  std::string record;
  std::size_t from = 0;
  // With pid 18121, the first pass copies the text up to the first 812 and appends 18121; the
  // second resumes at the comma after that 812 and does the same for parent_pid.
  for (std::size_t at; (at = example.find("812", from)) != std::string::npos; from = at + 3) {
    record.append(example, from, at - from).append(std::to_string(pid));
  }
  // No count is given, so this takes all that follows the last match, here the closing brace.
  return record.append(example, from);
}

TEST(WriteLiveQuorl, RegistersTheInstanceOnAFreshHome) {
  const trov::TempDir home = trov::TempDir::create();
  auto_pick::write_live_quorl(home.path(), "phase33-test-clear", auto_pick::NIL_SESSION_ID);
  EXPECT_THAT(entries(home.path()), ElementsAre("quorlery"));
  EXPECT_THAT(entries(home.path() / "quorlery"), ElementsAre("phase33-test-clear"));
  const fs::path dir = home.path() / "quorlery" / "phase33-test-clear";
  EXPECT_THAT(entries(dir), ElementsAre("info.json", "ready"));
  EXPECT_EQ(fs::file_size(dir / "ready"), 0U);
  // Compares the whole file, so key order, spacing and the lack of a final newline are pinned as
  // well as the values.
  EXPECT_EQ(read(dir / "info.json"), record_for(trov::current_process_id()));
}

TEST(WriteLiveQuorl, ASecondCallReplacesBothFiles) {
  const trov::TempDir home = trov::TempDir::create();
  const fs::path dir = home.path() / "quorlery" / "same";
  auto_pick::write_live_quorl(home.path(), "same", "a-much-longer-first-session-id-that-would-leave-a-tail");
  // Puts bytes into ready so that the size of 0 below shows the second call emptied it, not that
  // it was empty all along.
  trov::write_file(dir / "ready", "left over");
  auto_pick::write_live_quorl(home.path(), "same", "s2");
  EXPECT_EQ(fs::file_size(dir / "ready"), 0U);
  const std::string pid = std::to_string(trov::current_process_id());
  EXPECT_EQ(read(dir / "info.json"), R"({"quorl_id":"same","started":"2026-05-16 00:00:00 PDT","mode":"listen","pid":)" +
                                         pid + R"(,"session_id":"s2","state":"live","parent_pid":)" + pid + "}");
}

TEST(WriteLiveQuorl, TwoIdsSitSideBySide) {
  const trov::TempDir home = trov::TempDir::create();
  auto_pick::write_live_quorl(home.path(), "first", "s1");
  auto_pick::write_live_quorl(home.path(), "second", "s2");
  EXPECT_THAT(entries(home.path() / "quorlery"), ElementsAre("first", "second"));
  EXPECT_THAT(read(home.path() / "quorlery" / "first" / "info.json"), HasSubstr(R"("session_id":"s1")"));
  EXPECT_THAT(read(home.path() / "quorlery" / "second" / "info.json"), HasSubstr(R"("session_id":"s2")"));
}

TEST(WriteLiveQuorl, EscapesStringsMinimally) {
  const struct {
    std::string in;
    std::string json;
  } cases[] = {
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    const trov::TempDir home = trov::TempDir::create();
    auto_pick::write_live_quorl(home.path(), "id", c.in);
    // The comma after the expected text pins where the value ends, so extra characters after the
    // closing quote would not match.
    EXPECT_THAT(read(home.path() / "quorlery" / "id" / "info.json"), HasSubstr(R"("session_id":)" + c.json + ","))
        << trov::debug_quote(c.in);
  }
#ifndef _WIN32  // a Windows file name cannot hold a quote
  const trov::TempDir home = trov::TempDir::create();
  // The directory keeps the quote as it is; the escaped form belongs in the JSON alone.
  auto_pick::write_live_quorl(home.path(), "odd\"id", "s");
  EXPECT_THAT(read(home.path() / "quorlery" / "odd\"id" / "info.json"), HasSubstr(R"({"quorl_id":"odd\"id",)"));
#endif
}

TEST(WriteLiveQuorl, FailsWhenTheRegistryCannotBeMade) {
  const trov::TempDir home = trov::TempDir::create();
  // A regular file holds the name that the directory needs, so creating the directories beneath it
  // has to fail, and the error must reach the caller.
  trov::write_file(home.path() / "quorlery", "a file where the directory should be");
  EXPECT_THROW(auto_pick::write_live_quorl(home.path(), "x", "s"), std::filesystem::filesystem_error);
}

// One output to search and the line expected from it. The label names the case in a failure
// message.
struct EnvelopeCase {
  const char* label;
  std::string out;
  std::optional<std::string> line;  // nullopt: no line qualifies
};

// Lines are cut at LF, and one CR just before that LF is dropped. A CR anywhere else, or at the
// end of a last piece without LF, stays in the result. Both keys must be on the same line, in
// either order and in exact case.
TEST(FindEnvelopeLine, PicksTheFirstLineHoldingBothKeys) {
  const EnvelopeCase cases[] = {
      {"only line", "hookSpecificOutput trov-live-auto-pick", "hookSpecificOutput trov-live-auto-pick"},
      {"LF ends it", "hookSpecificOutput trov-live-auto-pick\n", "hookSpecificOutput trov-live-auto-pick"},
      {"CR LF ends it", "x\r\nhookSpecificOutput trov-live-auto-pick\r\n", "hookSpecificOutput trov-live-auto-pick"},
      {"only one CR goes", "hookSpecificOutput trov-live-auto-pick\r\r\n", "hookSpecificOutput trov-live-auto-pick\r"},
      {"last piece keeps CR", "a\nhookSpecificOutput trov-live-auto-pick\r", "hookSpecificOutput trov-live-auto-pick\r"},
      {"CR alone does not cut", "log\rhookSpecificOutput trov-live-auto-pick\n", "log\rhookSpecificOutput trov-live-auto-pick"},
      {"first of two", "hookSpecificOutput trov-live-auto-pick 1\nhookSpecificOutput trov-live-auto-pick 2\n",
       "hookSpecificOutput trov-live-auto-pick 1"},
      {"keys in any order", "trov-live-auto-pick then hookSpecificOutput", "trov-live-auto-pick then hookSpecificOutput"},
      {"keys on separate lines", "hookSpecificOutput\ntrov-live-auto-pick\n", std::nullopt},
      {"capital H", "HookSpecificOutput trov-live-auto-pick\n", std::nullopt},
      {"empty lines never qualify", "\n\n\r\n", std::nullopt},
      {"empty output", "", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.line) {
      const std::string_view got = auto_pick::find_envelope_line(c.out, "err");
      EXPECT_EQ(got, *c.line) << c.label;
      // A view into the text, not a copy.
      EXPECT_GE(got.data(), c.out.data()) << c.label;
      // Together with the check above, this shows that the view starts and ends inside c.out,
      // which outlives it as a member of cases. A view into a temporary would dangle.
      EXPECT_LE(got.data() + got.size(), c.out.data() + c.out.size()) << c.label;
    } else {
      try {
        static_cast<void>(auto_pick::find_envelope_line(c.out, "the stderr"));
        // Reached when the call returned instead of throwing. It records the failure without
        // leaving the loop, so the remaining cases still run.
        ADD_FAILURE() << c.label << ": a line qualified";
      } catch (const trov::test::Failure& f) {
        EXPECT_EQ(f.message(),
                  "expected stdout to contain a hookSpecificOutput line with <trov-live-auto-pick>; got stdout:\n" +
                      c.out + "\nstderr:\nthe stderr")
            << c.label;
      }
    }
  }
}

// Checks each table entry against the source text itself, so moving a test function without
// updating its position shows up here. The source tree must be readable when the test runs.
TEST(TestTable, IsSortedAndPointsAtEachFunctionsName) {
  std::ifstream in(std::string(TROV_SOURCE_DIR) + "/tests/auto_pick_integration.cpp");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string> names;
  for (const trov::test::Entry& e : auto_pick::TESTS) {
    names.emplace_back(e.name);
    EXPECT_EQ(e.position.file, "tests/auto_pick_integration.cpp");
    // Line numbers start at 1 and index lines below after taking away 1. These two checks stop the
    // test before an index out of range.
    ASSERT_GE(e.position.line, 1U);
    ASSERT_LE(e.position.line, lines.size());
    const std::string& line = lines[e.position.line - 1];
    // Columns start at 1 and end_column is one past the name. A five-letter name at column 6 has
    // end_column 11, giving substr(5, 5). This check keeps that range within the line.
    ASSERT_LE(e.position.end_column - 1, line.size()) << e.name;
    EXPECT_EQ(line.substr(e.position.column - 1, e.position.end_column - e.position.column), e.name);
    EXPECT_EQ(e.kind, trov::test::Kind::integration);
    EXPECT_FALSE(e.ignored);
    EXPECT_TRUE(e.ignore_reason.empty());
    EXPECT_FALSE(e.should_abort);
  }
  // ElementsAre compares in order, so this pins the sorting as well as the set of names.
  EXPECT_THAT(names, ElementsAre("coexists_with_ambrel_reorientation_on_clear", "emits_auto_pick_on_clean_startup",
                                 "rejects_silently_when_handoff_child", "rejects_velin_wrapper_agent_type"));
}

// The system's temporary directory, without a trailing separator.
fs::path temp_directory() {
  fs::path tmp = fs::absolute(fs::temp_directory_path());
  // A path such as "/tmp/" has no file name, and its parent_path() is "/tmp". The two compare as
  // different paths, so a trailing separator would break the comparison with the home's parent.
  return tmp.has_filename() ? tmp : tmp.parent_path();
}

// A TROV_HOME value that is not plain text to the system: bytes that are not
// UTF-8 on POSIX, an unpaired surrogate on Windows.
#ifdef _WIN32
const std::string kOddHome = "C:\\tmp\\\xED\xA0\x80-lone-surrogate";
#else
const std::string kOddHome = "/tmp/\xFF\xFE-not-utf8";
#endif

TEST(TestFrame, HoldsTheLockAHomeAndTrovHomeForItsScopeOnly) {
  support::raw_set("TROV_HOME", "/before");
  // Declared outside the scope so that the path can still be checked once the frame is gone.
  fs::path home;
  {
    const auto_pick::TestFrame frame;
    home = frame.home();
    EXPECT_TRUE(fs::is_directory(home));
    EXPECT_TRUE(fs::is_empty(home));
    EXPECT_EQ(home.parent_path(), temp_directory());
    EXPECT_EQ(trov::env_get("TROV_HOME"), home.string());
    EXPECT_FALSE(auto_pick::suite_lock.try_lock());
  }
  EXPECT_EQ(trov::env_get("TROV_HOME"), "/before");
  EXPECT_FALSE(fs::exists(home));
  // An assertion that ends the test, because the unlock below is valid only if the lock was taken
  // here.
  ASSERT_TRUE(auto_pick::suite_lock.try_lock());
  auto_pick::suite_lock.unlock();
  // A null value leaves the variable unset, so what this test wrote does not reach later ones.
  support::raw_set("TROV_HOME", nullptr);
}

TEST(TestFrame, AnAbortedTestLeavesNothingBehind) {
  const struct {
    const char* label;
    std::optional<std::string> before;
  } cases[] = {{"absent", std::nullopt}, {"text", "/some/where"}, {"not plain text", kOddHome}};
  for (const auto& c : cases) {
    if (c.before) {
      trov::env_set("TROV_HOME", *c.before);
    } else {
      support::raw_set("TROV_HOME", nullptr);
    }
    fs::path home;
    try {
      const auto_pick::TestFrame frame;
      home = frame.home();
      // Leaves the scope the way a failed assertion does, by exception, so the frame's cleanup has
      // to happen during unwinding.
      throw trov::test::Failure("assertion failed");
    } catch (const trov::test::Failure&) {
    }
    // In the absent case before is nullopt, so a variable restored as empty text instead of being
    // unset would fail here.
    EXPECT_EQ(trov::env_get("TROV_HOME"), c.before) << c.label;
    EXPECT_FALSE(fs::exists(home)) << c.label;
    EXPECT_TRUE(auto_pick::suite_lock.try_lock()) << c.label;
    auto_pick::suite_lock.unlock();
  }
  support::raw_set("TROV_HOME", nullptr);
}

TEST(TestFrame, FailingToCreateTheHomeReleasesTheLockAndLeavesTrovHome) {
  support::raw_set("TROV_HOME", "/kept");
  {
    // Directs temporary files to a directory that does not exist, so making the home fails partway
    // through the frame's construction. A destructor does not run for an object whose constructor
    // threw, so the lock has to be released by other means.
    const trov::EnvVarGuard tmpdir(support::kTempVariable, "/nonexistent/tmp");
    EXPECT_ANY_THROW(auto_pick::TestFrame());
  }
  EXPECT_EQ(trov::env_get("TROV_HOME"), "/kept");
  EXPECT_TRUE(auto_pick::suite_lock.try_lock());
  auto_pick::suite_lock.unlock();
  support::raw_set("TROV_HOME", nullptr);
}

TEST(HookCommand, PointsTheToolAtTheHomeAndRemovesTheFiveVariables) {
  const trov::Command command = auto_pick::hook_command("/tmp/home with space");
  EXPECT_THAT(command.args(), ElementsAre("plugin-session-start"));
  const auto& env = command.env_changes();
  for (const char* set : {"TROV_HOME", "HOME", "USERPROFILE"}) {
    // Stops the test when the name is missing, as at() on the next line needs an existing key.
    ASSERT_TRUE(env.contains(set)) << set;
    EXPECT_EQ(env.at(set), "/tmp/home with space") << set;
  }
  for (const char* removed :
       {"QUORL_HANDOFF_CHILD", "TROV_TRAMPOLINE_GUARD", "QUORL_ECHO_COMMUNE", "QUORL_SKIP_RESUME", "CLAUDE_CODE_TEAM_NAME"}) {
    ASSERT_TRUE(env.contains(removed)) << removed;
    // An entry without a value stands for removal. It has to be present, which is checked first,
    // because a name missing from the changes asks for nothing.
    EXPECT_FALSE(env.at(removed).has_value()) << removed;
  }
  // Three variables set and five removed make 8, so any further change to the environment fails
  // here.
  EXPECT_EQ(env.size(), 8U);
  EXPECT_EQ(command.input(), "");
}

}  // namespace
}  // namespace suite_frame_test

namespace suite_frame_test {
namespace {

// Two hundred rounds (a fifth under a sanitizer or Wine) of all four test
// bodies against the reference quorl, in this process: nothing may pile up,
// neither homes, descriptors nor children, and TROV_HOME keeps its exact
// bytes throughout.
TEST(Soak, TwoHundredRoundsLeaveNothingBehind) {
  // Or as many rounds as fit in the budget, on a slow machine.
  const auto budget_end = std::chrono::steady_clock::now() + support::soak_budget();
  // Made before the guard below directs temporary files into it, so the homes of the test bodies
  // land here and the check for leftovers is not disturbed by other programs' files.
  const trov::TempDir tmp = trov::TempDir::create();
  const trov::EnvVarGuard tmpdir(support::kTempVariable, trov::path_to_text(tmp.path()));
  const std::string odd_home = kOddHome;
  const trov::EnvVarGuard trov_home("TROV_HOME", odd_home);
  // Taken after the setup above, so whatever that holds open is part of the baseline and only
  // growth during the rounds shows.
  const std::size_t fds_before = support::open_handles();
  // Counts over the whole soak, not per round or per test, so repeated losses add up to a failure.
  int lost = 0;
  // The time is looked at between rounds, so a round that has begun runs all its tests even when
  // the budget ends midway.
  for (int round = 0; round < support::soak_rounds(200) && std::chrono::steady_clock::now() < budget_end; ++round) {
    for (const trov::test::Entry& e : auto_pick::TESTS) {
      // Repeats the same body until it passes; the break leaves this inner loop and goes on to the
      // check of TROV_HOME.
      for (;;) {
        try {
          e.body();
          break;
        } catch (const std::exception& failure) {
          // The order matters: lost goes up only when the failure is a lost start, and any other
          // failure ends the test at once. As the count is raised before it is compared, a limit
          // of 3 would allow three losses and fail on the fourth.
          if (!support::wine_lost_a_start(failure.what()) || ++lost > support::kLostStartsTolerated) {
            FAIL() << e.name << " in round " << round << ": " << failure.what();
          }
        }
      }
      // Checked after each body, not once at the end, so the message names the test and round that
      // changed the value.
      ASSERT_EQ(trov::env_get("TROV_HOME"), odd_home) << e.name << " in round " << round;
    }
  }
  EXPECT_EQ(support::open_handles(), fds_before);
  // Has to come while tmp is still alive, since its directory is what is being looked into.
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "a temporary home survived";
  EXPECT_FALSE(support::child_left()) << "a child process was left behind";
}

}  // namespace
}  // namespace suite_frame_test
