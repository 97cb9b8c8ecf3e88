// Integration tests for the auto-pick feature of `quorl plugin-session-start`:
// each test runs the built tool once in a private home and checks its output.
#include <filesystem>
#include <initializer_list>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "auto_pick_config.hpp"
#include "trov/byte_buffer.hpp"
#include "trov/env.hpp"
#include "trov/error.hpp"
#include "trov/file.hpp"
#include "trov/lines.hpp"
#include "trov/process.hpp"
#include "trov/runner.hpp"
#include "trov/script.hpp"
#include "trov/temp_dir.hpp"
#include "trov/utf8.hpp"

namespace auto_pick {

using trov::test::Failure;

constexpr std::string_view NIL_SESSION_ID = "00000000-0000-4000-8000-000000000000";
constexpr std::string_view STARTUP_PAYLOAD =
    R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})";
constexpr std::string_view VELIN_WRAPPER_PAYLOAD =
    R"({"source":"startup","agent_type":"velin","session_id":"00000000-0000-4000-8000-000000000000"})";
constexpr std::string_view AUTO_PICK_TAG = "<trov-live-auto-pick>";

// Serialises the test bodies: they change this process's TROV_HOME and each
// runs the tool, so at most one runs at a time. It records no failed holder,
// so an aborted test never affects the next one; it tells the runner who
// waits for it, so that a slow test's notice never calls a waiting one
// running.
trov::test::TurnLock suite_lock{"the suite's lock"};  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Points this process's TROV_HOME at the test's home and gives it back its
// exact earlier bytes afterwards (removing it when it was absent).
class TrovHomeGuard {
 public:
  explicit TrovHomeGuard(const std::filesystem::path& home) : guard_(make(home)) {}
  TrovHomeGuard(const TrovHomeGuard&) = delete;
  TrovHomeGuard& operator=(const TrovHomeGuard&) = delete;
  ~TrovHomeGuard() noexcept(false) {
    try {
      guard_.restore();
    } catch (const std::system_error& e) {
      if (std::uncaught_exceptions() == uncaught_) throw Failure(e.what());
    }
  }

 private:
  static trov::EnvVarGuard make(const std::filesystem::path& home) try {
    return trov::EnvVarGuard("TROV_HOME", trov::path_to_text(home));
  } catch (const std::system_error& e) {
    throw Failure(e.what());
  }

  trov::EnvVarGuard guard_;
  int uncaught_ = std::uncaught_exceptions();
};

// The common prologue as one scope guard: lock, temporary home, TROV_HOME.
// Members are released in reverse order, so the epilogue restores
// TROV_HOME, deletes the home and frees the lock, on pass and abort alike.
// A failed test keeps its home instead when the runner asks for that.
class TestFrame {
 public:
  TestFrame() : lock_(suite_lock), home_(trov::TempDir::create("auto-pick-", "temporary home")), trov_home_(home_.path()) {
    trov::test::note_home(home_.path());
  }
  TestFrame(const TestFrame&) = delete;
  TestFrame& operator=(const TestFrame&) = delete;
  ~TestFrame() {
    if (std::uncaught_exceptions() > uncaught_ && trov::test::keeps_failed_home()) home_.keep();
  }

  // The test's temporary home, which is also TROV_HOME, HOME and USERPROFILE for the tool.
  [[nodiscard]] const std::filesystem::path& home() const noexcept { return home_.path(); }

 private:
  std::lock_guard<trov::test::TurnLock> lock_;
  trov::TempDir home_;
  TrovHomeGuard trov_home_;
  int uncaught_ = std::uncaught_exceptions();
};

// Prepares `quorl plugin-session-start` for `home`, with the variables that
// would change the hook's path removed.
trov::Command hook_command(const std::filesystem::path& home) {
  if (!config::quorl_executable) {
    throw Failure(
        "no quorl binary location: this suite was built with QUORL_EXECUTABLE empty; "
        "reconfigure with -DQUORL_EXECUTABLE=/path/to/quorl");
  }
  const std::string tool(*config::quorl_executable);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(trov::path_from_text(tool), ec))) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    throw Failure("quorl binary must be built: " +
                  std::string(trov::os_error(ec.value(), "cannot find " + trov::debug_quote(tool)).what()));
  }
  trov::Command command(config::quorl_launcher.empty() ? tool : std::string(config::quorl_launcher.front()));
  if (!config::quorl_launcher.empty()) {
    for (std::size_t i = 1; i < config::quorl_launcher.size(); ++i) command.arg(std::string(config::quorl_launcher[i]));
    command.arg(tool);
  }
  command.arg("plugin-session-start");
  const std::string path = trov::path_to_text(home);
  command.env("TROV_HOME", path).env("HOME", path).env("USERPROFILE", path);
  command.env_remove("QUORL_HANDOFF_CHILD")
      .env_remove("TROV_TRAMPOLINE_GUARD")
      .env_remove("QUORL_ECHO_COMMUNE")
      .env_remove("QUORL_SKIP_RESUME")
      .env_remove("CLAUDE_CODE_TEAM_NAME");
  return command;
}

// Makes directory `dir` (when missing) with every right for its owner, the
// suite and the tool alike, whatever the umask; a rerun makes it too.
void make_owned_directory(const std::filesystem::path& dir) {
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  trov::test::note_fixture(dir, std::nullopt);
}

// Writes a fixture file the tool can read back whatever the umask, this
// process standing as the tool's parent; a rerun writes it with its own.
void write_owned_file(const std::filesystem::path& file, const trov::FixtureText& text) {
  trov::write_file(file, text.render(trov::current_process_id()));
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  trov::test::note_fixture(file, text);
}

// Registers a live tool instance under `home`: quorlery/<id>/ready, then info.json.
void write_live_quorl(const std::filesystem::path& home, std::string_view instance_id, std::string_view session_id) {
  const std::filesystem::path dir = home / "quorlery" / instance_id;
  make_owned_directory(home / "quorlery");
  make_owned_directory(dir);
  write_owned_file(dir / "ready", trov::FixtureText());
  const unsigned long pid = trov::current_process_id();
  nlohmann::ordered_json record;
  record["quorl_id"] = instance_id;
  record["started"] = "2026-05-16 00:00:00 PDT";
  record["mode"] = "listen";
  record["pid"] = pid;
  record["session_id"] = session_id;
  record["state"] = "live";
  record["parent_pid"] = pid;
  // Compact, member by member as dump() writes them; the two process ids
  // name the tool's parent, whoever starts it.
  trov::FixtureText text("{");
  std::string_view separator;
  for (const auto& [key, value] : record.items()) {
    text.text(separator).text(nlohmann::json(key).dump() + ":");
    separator = ",";
    if (key == "pid" || key == "parent_pid") {
      text.parent_pid();
    } else {
      text.text(value.dump());
    }
  }
  write_owned_file(dir / "info.json", text.text("}"));
}

// One finished run of the hook: how it ended and what it printed, decoded.
struct HookRun {
  trov::ExitStatus status;
  trov::ByteBuffer stdout_text;
  trov::ByteBuffer stderr_text;
};

// A piece of a failure message after its rule: fixed text, then captured
// text that `name` names when only its size can be told.
struct Evidence {
  std::string_view separator;
  std::string_view text;
  std::string_view name;
};

// Aborts the test with `rule` followed by the evidence, built once at its
// full size. When memory runs out for that, the message still names the
// rule and says how much evidence there was.
[[noreturn]] void fail(std::string_view rule, std::initializer_list<Evidence> evidence) {
  try {
    std::size_t size = rule.size();
    for (const Evidence& e : evidence) size += e.separator.size() + e.text.size();
    std::string message;
    message.reserve(size);
    message += rule;
    for (const Evidence& e : evidence) {
      message += e.separator;
      message += e.text;
    }
    throw Failure(std::move(message));
  } catch (const std::bad_alloc&) {
    std::string note(rule);
    note += "; the evidence could not be held in memory (";
    for (const Evidence& e : evidence) {
      if (note.back() != '(') note += ", ";
      note += std::string(e.name) + ": " + std::to_string(e.text.size()) + " bytes";
    }
    throw Failure(note + ")");
  }
}

// Runs a prepared command; taking it by value releases it as soon as the run is over.
trov::Output run_tool(trov::Command command) try {  // NOLINT(performance-unnecessary-value-param)
  trov::Output output = trov::run(command);
  trov::test::note_run(command);
  return output;
} catch (const trov::TimedOut& e) {
  // Ended at the runner's --timeout: what it printed until then is the evidence.
  trov::test::note_run(command);
  trov::Output& output = e.output();
  const trov::ByteBuffer out = trov::decode_utf8_lossy(std::move(output.out));
  const trov::ByteBuffer err = trov::decode_utf8_lossy(std::move(output.err));
  fail("failed to run quorl plugin-session-start: still running after the --timeout limit of " +
           trov::seconds_text(e.limit()) + ", so it was ended " + e.ended(),
       {{"; got stdout:\n", out.view(), "stdout"}, {"\nstderr:\n", err.view(), "stderr"}});
} catch (const std::system_error& e) {
  throw Failure(std::string("failed to run quorl plugin-session-start: ") + e.what());
}

// Feeds `input` to the tool and captures its run.
HookRun run_hook(trov::Command command, std::string input) {
  command.input(std::move(input));
  trov::Output output = run_tool(std::move(command));
  return {output.status, trov::decode_utf8_lossy(std::move(output.out)), trov::decode_utf8_lossy(std::move(output.err))};
}

// The first stdout line that holds both hookSpecificOutput and
// trov-live-auto-pick; aborts the test when there is none.
std::string_view find_envelope_line(std::string_view stdout_text, std::string_view stderr_text) {
  for (const std::string_view line : trov::Lines(stdout_text)) {
    if (line.find("hookSpecificOutput") != std::string_view::npos &&
        line.find("trov-live-auto-pick") != std::string_view::npos) {
      return line;
    }
  }
  fail("expected stdout to contain a hookSpecificOutput line with <trov-live-auto-pick>",
       {{"; got stdout:\n", stdout_text, "stdout"}, {"\nstderr:\n", stderr_text, "stderr"}});
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The silence rules shared by the tests where auto-pick must not fire: no
// tag on stdout, then no "auto-pick" on stderr; each message is its rule
// followed by the whole offending text.
void require_silence(const HookRun& run, std::string_view stdout_rule, std::string_view stderr_rule) {
  if (contains(run.stdout_text.view(), AUTO_PICK_TAG)) {
    fail(stdout_rule, {{"; got stdout:\n", run.stdout_text.view(), "stdout"}});
  }
  if (contains(run.stderr_text.view(), "auto-pick")) {
    fail(stderr_rule, {{"; got stderr:\n", run.stderr_text.view(), "stderr"}});
  }
}

TROV_TEST(emits_auto_pick_on_clean_startup) {
  const TestFrame frame;
  const HookRun run = run_hook(hook_command(frame.home()), std::string(STARTUP_PAYLOAD));
  const std::string_view out = run.stdout_text.view();
  const std::string_view err = run.stderr_text.view();
  if (!run.status.success()) {
    fail("quorl plugin-session-start exited non-zero: status=" + run.status.to_string(),
         {{" stderr=", err, "stderr"}});
  }
  const std::string_view envelope = find_envelope_line(out, err);
  if (!contains(envelope, R"("hookEventName":"SessionStart")")) {
    fail("envelope must carry SessionStart hookEventName", {{"; got: ", envelope, "the envelope line"}});
  }
  if (!contains(envelope, AUTO_PICK_TAG)) {
    fail("envelope must contain <trov-live-auto-pick> tag", {{"; got: ", envelope, "the envelope line"}});
  }
}

TROV_TEST(rejects_velin_wrapper_agent_type) {
  const TestFrame frame;
  const HookRun run = run_hook(hook_command(frame.home()), std::string(VELIN_WRAPPER_PAYLOAD));
  require_silence(run, "velin-wrapper session must NOT emit <trov-live-auto-pick>",
                  "velin-wrapper rejection must be SILENT on stderr");
}

TROV_TEST(rejects_silently_when_handoff_child) {
  const TestFrame frame;
  trov::Command command = hook_command(frame.home());
  command.env("QUORL_HANDOFF_CHILD", "1");
  const HookRun run = run_hook(std::move(command), std::string(STARTUP_PAYLOAD));
  require_silence(run, "QUORL_HANDOFF_CHILD=1 must reject <trov-live-auto-pick> emission",
                  "QUORL_HANDOFF_CHILD=1 rejection must be SILENT on stderr");
}

TROV_TEST(coexists_with_ambrel_reorientation_on_clear) {
  const TestFrame frame;
  write_live_quorl(frame.home(), "phase33-test-clear", NIL_SESSION_ID);
  std::string clear_payload = R"({"source":"clear","session_id":")" + std::string(NIL_SESSION_ID) + R"("})";
  trov::Command command = hook_command(frame.home());
  command.env("QUORL_SESSION_ID", std::string(NIL_SESSION_ID)).env("TROV_TRAMPOLINE_GUARD", "1");
  const HookRun run = run_hook(std::move(command), std::move(clear_payload));
  require_silence(run, "source=clear must NOT emit <trov-live-auto-pick> (disjointness with reorientation path)",
                  "source=clear path must be SILENT on auto-pick stderr");
}

// Sorted by name, as the runner lists them.
constexpr trov::test::Entry TESTS[] = {
    TROV_INTEGRATION_TEST_ENTRY(coexists_with_ambrel_reorientation_on_clear),
    TROV_INTEGRATION_TEST_ENTRY(emits_auto_pick_on_clean_startup),
    TROV_INTEGRATION_TEST_ENTRY(rejects_silently_when_handoff_child),
    TROV_INTEGRATION_TEST_ENTRY(rejects_velin_wrapper_agent_type),
};

}  // namespace auto_pick

#ifndef AUTO_PICK_INTEGRATION_NO_MAIN
int main(int argc, char** argv) {
  // The JSON and JUnit reports name the tool they tested, so that a run
  // against the reference quorl cannot pass for one against another.
  const std::optional<std::string_view>& quorl = auto_pick::config::quorl_executable;
  const trov::test::ReportProperty properties[] = {{"quorl", quorl.value_or("")}};
  return trov::test::main(auto_pick::TESTS, argc, argv, std::span(properties, quorl ? 1 : 0));
}
#endif
