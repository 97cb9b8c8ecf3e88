// The reference quorl: its hook logic, and the built program's command line.
#include "session_start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "trov/file.hpp"
#include "trov/process.hpp"
#include "trov/temp_dir.hpp"

namespace quorl_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the session start hook in two ways: by calling quorl::session_start with JSON text, an
// optional home and a handoff flag, and by running the built program with the same JSON on its
// standard input. Tests that need instances first write them under a temporary home with
// register_instance. The session id in these JSON texts is what ties a hook call to an instance.
// An answer is judged by its exit code and its two output texts, and empty output with exit code 0
// means the hook had nothing to say.
constexpr std::string_view kStartup = R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})";
constexpr std::string_view kVelin =
    R"({"source":"startup","agent_type":"velin","session_id":"00000000-0000-4000-8000-000000000000"})";
constexpr std::string_view kClear = R"({"source":"clear","session_id":"00000000-0000-4000-8000-000000000000"})";

// Lays out one instance under the home: a directory named by its id, holding an empty ready file
// and an info.json with id, session and state. The loop over states further down calls it again
// with the same id and relies on the new info.json replacing the old one.
void register_instance(const std::filesystem::path& home, const std::string& id, const std::string& session,
                       const std::string& state = "live") {
  const auto dir = home / "quorlery" / id;
  std::filesystem::create_directories(dir);
  trov::write_file(dir / "ready", "");
  trov::write_file(dir / "info.json", nlohmann::ordered_json{{"quorl_id", id}, {"session_id", session}, {"state", state}}.dump());
}

TEST(ReferenceQuorl, CleanStartupEmitsOneEnvelopeLine) {
  const quorl::HookAnswer a = quorl::session_start(kStartup, {std::nullopt, false});
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_EQ(a.err, "");
  // This has to be an ASSERT. For empty output find gives npos and size() - 1 wraps round to the
  // same value, so the next check would pass on nothing at all.
  ASSERT_TRUE(a.out.ends_with("\n"));
  EXPECT_EQ(a.out.find('\n'), a.out.size() - 1) << "the envelope is one line";
  const auto envelope = nlohmann::json::parse(a.out);
  EXPECT_EQ(envelope["hookSpecificOutput"]["hookEventName"], "SessionStart");
  EXPECT_THAT(envelope["hookSpecificOutput"]["additionalContext"].get<std::string>(), HasSubstr("<trov-live-auto-pick>"));
  // Looks at the raw text, not the parsed value, and so also pins the compact form without a space
  // after the colon.
  EXPECT_THAT(a.out, HasSubstr(R"("hookEventName":"SessionStart")"));
}

TEST(ReferenceQuorl, StaysSilentForAVelinWrapperAndAHandoffChild) {
  // Each call differs from a clean startup in one thing only: the first in its agent_type, the
  // second in the handoff flag.
  for (const auto& a : {quorl::session_start(kVelin, {std::nullopt, false}), quorl::session_start(kStartup, {std::nullopt, true})}) {
    EXPECT_EQ(a.exit_code, 0);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, "");
  }
}

TEST(ReferenceQuorl, ClearWithALiveInstanceReorientsAndNeverAutoPicks) {
  const trov::TempDir home = trov::TempDir::create();
  // Each decoy fails one condition: "other" is live but belongs to another session, and "stale"
  // has the right session but is stopped. Only the third instance meets both.
  register_instance(home.path(), "other", "11111111-0000-4000-8000-000000000000");
  register_instance(home.path(), "stale", "00000000-0000-4000-8000-000000000000", "stopped");
  register_instance(home.path(), "phase33-test-clear", "00000000-0000-4000-8000-000000000000");
  const quorl::HookAnswer a = quorl::session_start(kClear, {home.path(), false});
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_THAT(a.out, HasSubstr("<ambrel-reorientation"));
  EXPECT_THAT(a.out, HasSubstr("phase33-test-clear"));
  EXPECT_THAT(a.out, Not(HasSubstr("auto-pick")));
  EXPECT_EQ(a.err, "");
}

TEST(ReferenceQuorl, ClearWithoutAMatchingLiveInstanceSaysNothing) {
  const trov::TempDir home = trov::TempDir::create();
  register_instance(home.path(), "stale", "00000000-0000-4000-8000-000000000000", "stopped");
  // This info.json matches in session and state, so the absent ready file is the only thing that
  // can rule the instance out.
  const auto no_ready = home.path() / "quorlery" / "half-written";
  std::filesystem::create_directories(no_ready);
  trov::write_file(no_ready / "info.json", R"({"session_id":"00000000-0000-4000-8000-000000000000","state":"live"})");
  // Replaces the info.json written above with text that does not parse; the hook must pass over it
  // and still exit with 0.
  trov::write_file(home.path() / "quorlery" / "stale" / "info.json", "{broken");
  // The second call gives no home at all, which must be as silent as a home without a match.
  for (const auto& a : {quorl::session_start(kClear, {home.path(), false}), quorl::session_start(kClear, {std::nullopt, false})}) {
    EXPECT_EQ(a.exit_code, 0);
    EXPECT_EQ(a.out, "");
  }
}

TEST(ReferenceQuorl, AnInstanceThatIsNotLiveIsNotReorientedTo) {
  const trov::TempDir home = trov::TempDir::create();
  // "Live" shows that the state is compared with its case, and the empty string that a blank state
  // does not count as live.
  for (const char* state : {"stopped", "starting", "Live", ""}) {
    register_instance(home.path(), "only", "00000000-0000-4000-8000-000000000000", state);
    const quorl::HookAnswer a = quorl::session_start(kClear, {home.path(), false});
    EXPECT_EQ(a.out, "") << "state " << state;
  }
}

TEST(ReferenceQuorl, MalformedInputIsAOneLineErrorAndExitOne) {
  // The first two inputs are not JSON; the last two are valid JSON but not an object, and must be
  // refused in the same way.
  for (const std::string_view input : {std::string_view(""), std::string_view("{not json"), std::string_view("[1,2]"),
                                       std::string_view("\"text\"")}) {
    const quorl::HookAnswer a = quorl::session_start(input, {std::nullopt, false});
    EXPECT_EQ(a.exit_code, 1) << input;
    EXPECT_EQ(a.out, "") << input;
    EXPECT_TRUE(a.err.ends_with("\n")) << input;
    EXPECT_EQ(a.err.find('\n'), a.err.size() - 1) << input;
    EXPECT_THAT(a.err, Not(HasSubstr("auto-pick"))) << input;
  }
}

TEST(ReferenceQuorl, OtherSourcesGetNoAutoPick) {
  const quorl::HookAnswer a = quorl::session_start(R"({"source":"resume","session_id":"x"})", {std::nullopt, false});
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_EQ(a.out, "");
}

// One command line with the exit code it must give and a part of what it must print on standard
// error.
struct CommandLine {
  std::vector<std::string> args;
  int code;
  const char* stderr_has;
};

TEST(ReferenceQuorlProgram, AnswersOnlyItsSubcommand) {
  const CommandLine cases[] = {
      {{}, 2, "usage: quorl plugin-session-start"},
      {{"frobnicate"}, 2, "unknown subcommand 'frobnicate'"},
      {{"plugin-session-start", "extra"}, 2, "usage:"},
  };
  for (const auto& c : cases) {
    trov::Command command(TROV_QUORL);
    for (const auto& a : c.args) command.arg(a);
    const trov::Output out = trov::run(command);
    EXPECT_EQ(out.status, trov::ExitStatus::exited(static_cast<std::uint32_t>(c.code)));
    EXPECT_THAT(std::string(out.err.view()), HasSubstr(c.stderr_has));
    EXPECT_EQ(out.out.view(), "");
  }
}

TEST(ReferenceQuorlProgram, ReadsTheHookFromStdinAndHonoursTheHandoffVariable) {
  trov::Command clean(TROV_QUORL);
  // The variable is removed so that one set in the environment of the test run cannot turn this
  // clean startup into a handoff child.
  clean.arg("plugin-session-start").env_remove("QUORL_HANDOFF_CHILD").input(std::string(kStartup));
  const trov::Output emitted = trov::run(clean);
  EXPECT_TRUE(emitted.status.success());
  EXPECT_THAT(std::string(emitted.out.view()), HasSubstr("<trov-live-auto-pick>"));

  trov::Command child(TROV_QUORL);
  child.arg("plugin-session-start").env("QUORL_HANDOFF_CHILD", "1").input(std::string(kStartup));
  const trov::Output silent = trov::run(child);
  EXPECT_TRUE(silent.status.success());
  EXPECT_EQ(silent.out.view(), "");

  // Only "1" makes a handoff child; any other value is a clean startup.
  for (const char* value : {"0", "", "yes"}) {
    trov::Command not_child(TROV_QUORL);
    not_child.arg("plugin-session-start").env("QUORL_HANDOFF_CHILD", value).input(std::string(kStartup));
    EXPECT_THAT(std::string(trov::run(not_child).out.view()), HasSubstr("<trov-live-auto-pick>")) << value;
  }

  trov::Command bad(TROV_QUORL);
  // Shows that the hook's exit code 1 for malformed input becomes the exit status of the program.
  bad.arg("plugin-session-start").input("nonsense");
  EXPECT_EQ(trov::run(bad).status, trov::ExitStatus::exited(1));
}

}  // namespace
}  // namespace quorl_test
