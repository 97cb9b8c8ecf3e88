// Running a build of the suite as a child, the way a user or CI would, and
// reading back its JSON report.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulated.hpp"
#include "processes.hpp"
#include "support.hpp"
#include "system.hpp"
#include "trov/file.hpp"
#include "trov/process.hpp"
#include "trov/temp_dir.hpp"

namespace selftest {

inline constexpr const char* kTests[] = {"emits_auto_pick_on_clean_startup", "rejects_velin_wrapper_agent_type",
                                  "rejects_silently_when_handoff_child", "coexists_with_ambrel_reorientation_on_clear"};

// What the suite reported: per test, nothing for a pass or the failure message.
struct SuiteReport {
  trov::ExitStatus status = trov::ExitStatus::exited(0);
  std::map<std::string, std::optional<std::string>> outcome;
  std::map<std::string, std::string> header;
  // Per failed test, the script its report gives to rerun the tool by hand.
  std::map<std::string, std::string> reproduce;
  std::string stderr_text;
  std::vector<nlohmann::json> events;  // every event, in order
};

// How to run the suite: which build, with which environment changes and options.
struct SuiteRun {
  const char* suite = SUITE_WITH_FAKE;
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  std::vector<std::string> args = {};
  // Programs and arguments put in front of the suite, such as the probe's launcher.
  std::vector<std::string> launcher = {};

  SuiteRun& set(std::string name, std::optional<std::string> value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

inline SuiteReport run_suite(const SuiteRun& how) {
  // The homes go in a directory of this run's own unless the test names
  // one: the suite's sweep then looks at nothing another run has.
  std::optional<trov::TempDir> own_tmp;
  if (std::none_of(how.env.begin(), how.env.end(), [](const auto& change) {
        return change.first == "TMPDIR" || change.first == "TMP" || change.first == "TEMP";
      })) {
    own_tmp = trov::TempDir::create();
  }
  trov::Command command(how.launcher.empty() ? std::string(how.suite) : how.launcher.front());
  if (own_tmp) command.env(support::kTempVariable, trov::path_to_text(own_tmp->path()));
  for (std::size_t i = 1; i < how.launcher.size(); ++i) command.arg(how.launcher[i]);
  if (!how.launcher.empty()) command.arg(how.suite);
  command.arg("--format").arg("json");
  for (const auto& a : how.args) command.arg(a);
  for (const auto& [name, value] : how.env) {
    if (value) {
      command.env(name, *value);
    } else {
      command.env_remove(name);
    }
  }
  const trov::Output output = trov::run(command);
  SuiteReport report;
  report.status = output.status;
  report.stderr_text = std::string(output.err.view());
  std::istringstream lines{std::string(output.out.view())};
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line);
    report.events.push_back(event);
    if (event["type"] != "test") continue;
    const std::string name = event["name"];
    if (event["event"] == "ok") report.outcome[name] = std::nullopt;
    if (event["event"] == "failed") {
      const std::string block = event["stdout"];
      const std::size_t header_end = block.find('\n');
      report.header[name] = block.substr(0, header_end);
      // The block is the header line, the message, and one closing LF.
      report.outcome[name] = block.substr(header_end + 1, block.size() - header_end - 2);
      if (event.contains("reproduce")) report.reproduce[name] = event["reproduce"];
    }
  }
  return report;
}

// What the suite's --timeout message says it ended with the tool: everything
// where all the tool starts stays within reach (Windows: the job; Linux: the
// suite is a child subreaper, where the build and the system allow it),
// else the tool's process group.
inline std::string timeout_ended() {
  return no_reaper().empty() ? "with everything it started" : "with its process group";
}

inline SuiteReport run_mode(const std::string& mode, SuiteRun how = {}) {
  how.env.emplace_back("FAKE_QUORL_MODE", mode);
  return run_suite(how);
}

#ifndef _WIN32
// The probe's launcher with `setup`, such as {"--umask", "0777"}.
inline std::vector<std::string> probe_exec(const std::vector<std::string>& setup) {
  std::vector<std::string> launcher = {TROV_PROBE, "exec"};
  launcher.insert(launcher.end(), setup.begin(), setup.end());
  launcher.emplace_back("--");
  return launcher;
}

// Why the probe's launcher with `setup` cannot start a program here (the
// system refuses a namespace or a filter it asks for), or nothing.
inline std::string launcher_refused(const std::vector<std::string>& setup) {
  const std::vector<std::string> launcher = probe_exec(setup);
  trov::Command check(launcher.front());
  for (std::size_t i = 1; i < launcher.size(); ++i) check.arg(launcher[i]);
  const trov::Output output = trov::run(check.arg("/bin/sh").arg("-c").arg("exit 0"));
  if (output.status.success()) return {};
  return "the system refuses: " + std::string(output.err.view());
}

// Runs the suite where permissions hold: as nobody when this test runs as
// root, which ignores them, else as this test's own user. `tmp` becomes the
// TMPDIR that user writes its homes in.
inline std::vector<std::string> unprivileged(const std::filesystem::path& tmp, std::vector<std::string> setup = {}) {
  if (::geteuid() != 0) return probe_exec(setup);
  // nobody must be able to walk to the programs it runs; a checkout under
  // a private directory (mktemp -d, /root) would fail every such test with
  // a bare "Permission denied".
  for (std::filesystem::path dir = std::filesystem::path(SUITE_WITH_FAKE).parent_path();; dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
      ADD_FAILURE() << "nobody cannot enter " << dir.string() << ", above the programs this test runs as nobody: "
                    << "run the tests from a directory others can enter (scripts/selftest.sh moves there itself)";
      break;
    }
    if (dir == dir.parent_path()) break;
  }
  const passwd* pw = ::getpwnam("nobody");  // NOLINT(concurrency-mt-unsafe)
  if (pw == nullptr) ADD_FAILURE() << "no user nobody";
  if (pw != nullptr && ::chown(tmp.c_str(), pw->pw_uid, pw->pw_gid) != 0) ADD_FAILURE() << "cannot chown " << tmp;
  setup.insert(setup.begin(), {"--user", "nobody"});
  return probe_exec(setup);
}
#endif

}  // namespace selftest
