// What a run leaves in the temporary directory: nothing, unless a failed
// test's home is kept on request; and what a killed run left is swept by
// the next one, which never touches a live, kept or foreign directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os_text.hpp"
#include "processes.hpp"
#include "suite_runs.hpp"
#include "support.hpp"
#include "trov/env.hpp"
#include "trov/file.hpp"
#include "trov/process.hpp"
#include "trov/stop.hpp"
#include "trov/temp_dir.hpp"

namespace leftovers_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using selftest::kTests;
using selftest::run_suite;
using selftest::SuiteReport;
using selftest::SuiteRun;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in `dir`.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(trov::path_to_text(e.path().filename()));
  return names;
}

// The temporary directory of the suites a test runs, and where their hanging
// tools leave their process ids.
struct Scene {
  trov::TempDir tmp = trov::TempDir::create();
  trov::TempDir pids = trov::TempDir::create();

  [[nodiscard]] SuiteRun run(const std::string& mode, std::vector<std::string> args = {}) const {
    SuiteRun how;
    how.set("FAKE_QUORL_MODE", mode)
        .set("FAKE_QUORL_PIDDIR", trov::path_to_text(pids.path()))
        .set(support::kTempVariable, trov::path_to_text(tmp.path()));
    how.args = std::move(args);
    return how;
  }

  // The suite as `how` says, as a command to start in the background.
  [[nodiscard]] static trov::Command command(const SuiteRun& how) {
    trov::Command command(how.launcher.empty() ? std::string(how.suite) : how.launcher.front());
    for (std::size_t i = 1; i < how.launcher.size(); ++i) command.arg(how.launcher[i]);
    if (!how.launcher.empty()) command.arg(how.suite);
    for (const std::string& a : how.args) command.arg(a);
    for (const auto& [name, value] : how.env) {
      if (value) {
        command.env(name, *value);
      } else {
        command.env_remove(name);
      }
    }
    return command;
  }

  // Waits until `count` hanging tools have written their ids ("TOOL CHILD
  // SUITE"), and returns the ids of each.
  [[nodiscard]] std::vector<std::vector<selftest::Pid>> wait_for_tools(std::size_t count = 1) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::vector<std::vector<selftest::Pid>> found;
      for (const auto& e : fs::directory_iterator(pids.path())) {
        if (e.path().extension() != ".partial") found.push_back(selftest::read_pids(e.path()));
      }
      if (found.size() >= count) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the tool never started";
    return {};
  }

  // Ends what a killed suite's tools left running: with the suite gone,
  // nothing else will.
  void end_tools() const {
    for (const auto& e : fs::directory_iterator(pids.path())) {
      const std::vector<selftest::Pid> ids = selftest::read_pids(e.path());
      for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
#ifdef _WIN32
        if (const HANDLE p = ::OpenProcess(PROCESS_TERMINATE, FALSE, ids[i])) {
          ::TerminateProcess(p, 1);
          ::CloseHandle(p);
        }
#else
        ::kill(ids[i], SIGKILL);
#endif
        EXPECT_TRUE(selftest::ends_soon(ids[i]));
      }
    }
  }
};

// A suite running on a thread of its own until killed as CI kills a job
// past its limit: SIGKILL to it (on Windows, the end of its job), with no
// chance to clean up.
class Killable {
 public:
  explicit Killable(trov::Command command)
      : thread_([this, command = std::move(command)] {
          try {
            static_cast<void>(trov::run(command, {stop_.get_token(), std::nullopt, nullptr}));
          } catch (const trov::Interrupted&) {
            // Killed, as meant.
          }
        }) {}
  Killable(const Killable&) = delete;
  Killable& operator=(const Killable&) = delete;
  ~Killable() { kill(); }

  void kill() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  trov::StopSource stop_;
  std::thread thread_;
};

// The failed event of `test` in a JSON report, with every field it has.
nlohmann::json failed_event(const SuiteReport& report, const std::string& test) {
  for (const nlohmann::json& e : report.events) {
    if (e["type"] == "test" && e["name"] == test && e["event"] == "failed") return e;
  }
  ADD_FAILURE() << test << " did not fail";
  return {};
}

TEST(KeptHome, StaysAsTheToolLeftItWithAKitThatRerunsFromIt) {
  const Scene scene;
  const SuiteReport report = run_suite(scene.run("litter", {"--keep-failed"}));
  EXPECT_EQ(report.status, trov::ExitStatus::exited(101));
  const nlohmann::json event = failed_event(report, "coexists_with_ambrel_reorientation_on_clear");
  ASSERT_TRUE(event.contains("kept_home") && event.contains("kit")) << event.dump();
  const fs::path home = trov::path_from_text(event["kept_home"].get<std::string>());
  const fs::path kit = trov::path_from_text(event["kit"].get<std::string>());
  EXPECT_EQ(home.parent_path(), scene.tmp.path());
  EXPECT_EQ(trov::path_to_text(kit), trov::path_to_text(home) + ".kit");
  // The home as the tool left it: the registered instance and the tool's own file.
  EXPECT_EQ(read(home / "left-by-tool"), "litter\n");
  EXPECT_TRUE(fs::exists(home / "quorlery" / "phase33-test-clear" / "ready"));
  EXPECT_THAT(read(home / "quorlery" / "phase33-test-clear" / "info.json"), HasSubstr("\"state\":\"live\""));
  EXPECT_EQ(read(kit / "stdin"), R"({"source":"clear","session_id":"00000000-0000-4000-8000-000000000000"})");
  EXPECT_EQ(read(kit / "fixture" / "quorlery" / "phase33-test-clear" / "info.json"),
            read(home / "quorlery" / "phase33-test-clear" / "info.json"));
  EXPECT_FALSE(fs::exists(kit / "fixture" / "left-by-tool")) << "the kit holds what the test wrote, not the tool";
  // The kit's script reruns the tool from the kit alone.
#ifdef _WIN32
  trov::Command rerun(trov::env_get("ComSpec").value_or("C:\\windows\\system32\\cmd.exe"));
  rerun.arg("/c").arg(trov::path_to_text(kit / "reproduce.cmd")).env("TEMP", trov::path_to_text(scene.tmp.path()));
#else
  trov::Command rerun("/bin/sh");
  rerun.arg(trov::path_to_text(kit / "reproduce.sh"));
#endif
  rerun.env("FAKE_QUORL_MODE", "litter").env(support::kTempVariable, trov::path_to_text(scene.tmp.path()));
  const trov::Output output = trov::run(rerun);
  EXPECT_EQ(report.outcome.at("coexists_with_ambrel_reorientation_on_clear"),
            "source=clear must NOT emit <trov-live-auto-pick> (disjointness with reorientation path); got stdout:\n" +
                std::string(output.out.view()));
  // Each of the three failed tests kept its home and kit; the one that
  // passed kept nothing; the report names both paths.
  EXPECT_EQ(names_in(scene.tmp.path()).size(), 6U);
  for (const char* test : kTests) {
    if (std::string_view(test) == "emits_auto_pick_on_clean_startup") continue;
    const nlohmann::json e = failed_event(report, test);
    EXPECT_TRUE(fs::is_directory(trov::path_from_text(e["kept_home"].get<std::string>()))) << test;
  }
}

TEST(KeptHome, IsNeverRemovedByALaterRun) {
  const Scene scene;
  static_cast<void>(run_suite(scene.run("tag-always", {"--keep-failed"})));
  const std::set<std::string> kept = names_in(scene.tmp.path());
  ASSERT_EQ(kept.size(), 6U) << "three homes and their kits";
  const SuiteReport later = run_suite(scene.run("correct"));
  EXPECT_EQ(later.status, trov::ExitStatus::exited(0)) << later.stderr_text;
  EXPECT_EQ(names_in(scene.tmp.path()), kept);
  EXPECT_EQ(later.stderr_text, "");
}

TEST(KeptHome, IsOnlyKeptOnRequest) {
  const Scene scene;
  const SuiteReport report = run_suite(scene.run("tag-always"));
  EXPECT_EQ(report.status, trov::ExitStatus::exited(101));
  EXPECT_TRUE(fs::is_empty(scene.tmp.path()));
  EXPECT_FALSE(failed_event(report, "rejects_velin_wrapper_agent_type").contains("kept_home"));
}

// What a run killed with SIGKILL left, the next run removes, and only that:
// not the homes that run kept, not a directory named like a home beside no
// mark, not one beside a file of a mark's name that is no mark.
TEST(Sweep, RemovesWhatAKilledRunLeftAndNothingElse) {
  const Scene scene;
  const fs::path& tmp = scene.tmp.path();
  fs::create_directory(tmp / "auto-pick-Decoy1-abcdef");
  trov::write_file(tmp / "auto-pick-Decoy2.lock", "not a mark\n");
  fs::create_directory(tmp / "auto-pick-Decoy2-abcdef");
  trov::write_file(tmp / "auto-pick-Decoy3.lock", "");
  fs::create_directory(tmp / "not-a-home");
  const std::set<std::string> before = names_in(tmp);
  {
    // One test at a time: two fail and keep their homes, one passes, and
    // the last one's tool hangs until the run is killed.
    Killable killed(Scene::command(scene.run("hang-on-velin", {"--keep-failed", "--test-threads", "1"})));
    static_cast<void>(scene.wait_for_tools());
    killed.kill();
  }
  scene.end_tools();
  const std::set<std::string> killed_left = names_in(tmp);
  ASSERT_EQ(killed_left.size(), before.size() + 6) << "two kept homes and their kits, the hung test's home, the mark";
  const SuiteReport next = run_suite(scene.run("correct"));
  EXPECT_EQ(next.status, trov::ExitStatus::exited(0)) << next.stderr_text;
  EXPECT_EQ(next.stderr_text, "");
  std::set<std::string> expected = before;
  for (const std::string& name : killed_left) {
    if (name.ends_with(".kit")) {
      expected.insert(name);
      expected.insert(name.substr(0, name.size() - 4));
    }
  }
  EXPECT_EQ(expected.size(), before.size() + 4);
  EXPECT_EQ(names_in(tmp), expected);
}

// A home a running suite holds is left alone by a second suite in the same
// directory; once the first is killed, a third sweeps it.
TEST(Sweep, LeavesALiveRunsHomeAlone) {
  const Scene scene;
  Killable live(Scene::command(scene.run("hang", {"--exact", "emits_auto_pick_on_clean_startup"})));
  static_cast<void>(scene.wait_for_tools());
  const std::set<std::string> held = names_in(scene.tmp.path());
  ASSERT_EQ(held.size(), 2U);
  const SuiteReport second = run_suite(scene.run("correct"));
  EXPECT_EQ(second.status, trov::ExitStatus::exited(0)) << second.stderr_text;
  EXPECT_EQ(names_in(scene.tmp.path()), held) << "the live run's home was touched";
  live.kill();
  scene.end_tools();
  const SuiteReport third = run_suite(scene.run("correct"));
  EXPECT_EQ(third.status, trov::ExitStatus::exited(0)) << third.stderr_text;
  EXPECT_TRUE(fs::is_empty(scene.tmp.path()));
}

// Suites started two at a time sweep as they start, and neither removes a
// home of the other's nor fails.
TEST(Sweep, TwoRunsStartingAtOnceLeaveEachOthersHomesAlone) {
  const Scene scene;
  const auto budget_end = std::chrono::steady_clock::now() + support::soak_budget() / 2;
  for (int round = 0; round < support::soak_rounds(20) && std::chrono::steady_clock::now() < budget_end; ++round) {
    std::optional<SuiteReport> reports[2];
    std::thread other([&] { reports[1] = run_suite(scene.run("strict")); });
    reports[0] = run_suite(scene.run("strict"));
    other.join();
    for (const auto& r : reports) {
      ASSERT_EQ(r->status, trov::ExitStatus::exited(0)) << "round " << round << ": " << r->stderr_text;
    }
  }
  EXPECT_TRUE(fs::is_empty(scene.tmp.path()));
}

#ifndef _WIN32
// The one home in `tmp` beside the directory of the runs' marks.
fs::path only_home(const fs::path& tmp) {
  fs::path home;
  for (const std::string& name : names_in(tmp)) {
    if (!name.starts_with("auto-pick-marks-")) home = tmp / name;
  }
  return home;
}

// The directory of this user's marks in `tmp`.
fs::path marks_of(const fs::path& tmp, uid_t uid = ::geteuid()) { return tmp / ("auto-pick-marks-" + std::to_string(uid)); }

// A run killed after making its mark's file and before saying in it what
// it is leaves an empty file of a mark's name: the next run removes it, and
// the marks' directory with it. One a live run holds stays.
TEST(Sweep, RemovesAMarkADeadRunLeftUnfinished) {
  const Scene scene;
  const fs::path marks = marks_of(scene.tmp.path());
  fs::create_directory(marks);
  fs::permissions(marks, fs::perms::owner_all);
  trov::write_file(marks / "auto-pick-Dead01.lock", "");
  const SuiteReport next = run_suite(scene.run("correct"));
  EXPECT_EQ(next.status, trov::ExitStatus::exited(0)) << next.stderr_text;
  EXPECT_EQ(next.stderr_text, "");
  EXPECT_TRUE(fs::is_empty(scene.tmp.path())) << "the unfinished mark or the marks' directory was left";

  fs::create_directory(marks);
  fs::permissions(marks, fs::perms::owner_all);
  trov::write_file(marks / "auto-pick-Live01.lock", "");
  const int held = ::open((marks / "auto-pick-Live01.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const SuiteReport beside = run_suite(scene.run("correct"));
  EXPECT_EQ(beside.status, trov::ExitStatus::exited(0)) << beside.stderr_text;
  EXPECT_EQ(names_in(marks), std::set<std::string>{"auto-pick-Live01.lock"}) << "a live run's mark was touched";
  ::close(held);
}

// The marks are looked for in one place, which must be the user's own
// directory: a link there, or a directory of another user's (made first in
// a shared /tmp), is never followed or used, nor is another user's, not
// even for a file of the user's own that looks like a mark a dead run left
// unfinished; the run goes on unmarked.
TEST(Sweep, NeverUsesMarksThatAreNotTheUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make what another user would";
  const passwd* nobody = ::getpwnam("nobody");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(nobody, nullptr);
  for (const char* how : {"a link", "another user's directory", "another user's marks"}) {
    const Scene scene;
    const trov::TempDir elsewhere = trov::TempDir::create();
    const fs::path mine = marks_of(scene.tmp.path());
    fs::path marks = mine;
    if (std::string_view(how) == "a link") {
      fs::create_directory_symlink(elsewhere.path(), mine);
      marks = elsewhere.path();
    } else {
      if (std::string_view(how) == "another user's marks") marks = marks_of(scene.tmp.path(), nobody->pw_uid);
      fs::create_directory(marks);
      fs::permissions(marks, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
      ASSERT_EQ(::chown(marks.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    trov::write_file(marks / "auto-pick-Other1.lock", "");
    const std::set<std::string> before = names_in(scene.tmp.path());
    const fs::perms mode = fs::status(marks).permissions();
    const SuiteReport report = run_suite(scene.run("correct"));
    EXPECT_EQ(report.status, trov::ExitStatus::exited(0)) << how << ": " << report.stderr_text;
    EXPECT_EQ(names_in(marks), std::set<std::string>{"auto-pick-Other1.lock"}) << how;
    EXPECT_EQ(fs::status(marks).permissions(), mode) << how;
    EXPECT_EQ(names_in(scene.tmp.path()), before) << how;
  }
}

// A sweep reads the marks, never the whole of TMPDIR: with TMPDIR one that
// its user may write but not list, what a killed run left is still swept.
TEST(Sweep, FindsAKilledRunsHomesWithoutListingTmpdir) {
  const Scene scene;
  const std::vector<std::string> launcher = selftest::unprivileged(scene.tmp.path());
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");  // NOLINT(concurrency-mt-unsafe)
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(scene.pids.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  fs::permissions(scene.tmp.path(), fs::perms::owner_write | fs::perms::owner_exec);
  SuiteRun hang = scene.run("hang", {"--exact", "emits_auto_pick_on_clean_startup"});
  hang.launcher = launcher;
  {
    Killable killed(Scene::command(hang));
    static_cast<void>(scene.wait_for_tools());
    killed.kill();
  }
  scene.end_tools();
  fs::permissions(scene.tmp.path(), fs::perms::owner_all);
  ASSERT_EQ(names_in(scene.tmp.path()).size(), 2U) << "the killed run's home and its marks";
  fs::permissions(scene.tmp.path(), fs::perms::owner_write | fs::perms::owner_exec);
  SuiteRun next = scene.run("correct");
  next.launcher = launcher;
  const SuiteReport report = run_suite(next);
  fs::permissions(scene.tmp.path(), fs::perms::owner_all);
  EXPECT_EQ(report.status, trov::ExitStatus::exited(0)) << report.stderr_text;
  EXPECT_TRUE(fs::is_empty(scene.tmp.path())) << "what the killed run left stayed";
}

// Where permissions hold (as nobody when root, which ignores them): a home
// a killed run left, holding what its user cannot remove, is named in one
// line by each later run, which goes on and passes; it stays, marked, so a
// later run tries again.
TEST(Sweep, SaysWhatItCannotRemoveAndGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to put in a home what its user cannot remove";
  const Scene scene;
  SuiteRun hang = scene.run("hang", {"--exact", "emits_auto_pick_on_clean_startup"});
  hang.launcher = selftest::unprivileged(scene.tmp.path());
  const passwd* nobody = ::getpwnam("nobody");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(scene.pids.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  fs::path home;
  {
    Killable killed(Scene::command(hang));
    static_cast<void>(scene.wait_for_tools());
    home = only_home(scene.tmp.path());
    ASSERT_FALSE(home.empty());
    // Root's, in nobody's home: nobody cannot empty it.
    fs::create_directory(home / "root-owned");
    trov::write_file(home / "root-owned" / "file", "x");
    killed.kill();
  }
  scene.end_tools();
  SuiteRun next = scene.run("correct");
  next.launcher = selftest::unprivileged(scene.tmp.path());
  for (int run = 0; run < 2; ++run) {
    const SuiteReport report = run_suite(next);
    EXPECT_EQ(report.status, trov::ExitStatus::exited(0)) << report.stderr_text;
    EXPECT_EQ(report.stderr_text, "warning: cannot remove " + home.string() + ", which a run that has ended left: " +
                                      selftest::os_text(EACCES) + "\n");
    EXPECT_EQ(names_in(scene.tmp.path()).size(), 2U) << "the home and the mark's directory stay for a later sweep";
  }
  fs::remove_all(home);
  const SuiteReport last = run_suite(next);
  EXPECT_EQ(last.stderr_text, "");
  EXPECT_TRUE(fs::is_empty(scene.tmp.path()));
}

// A home its own run cannot remove, even once the run's descriptors are
// closed, is named once the run is over; the run still ends as it would.
TEST(LeftBehind, AHomeThatWillNotGoIsNamedOnceTheRunIsOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to put in a home what its user cannot remove";
  const Scene scene;
  SuiteRun hang = scene.run("hang", {"--exact", "emits_auto_pick_on_clean_startup"});
  hang.launcher = selftest::unprivileged(scene.tmp.path());
  const passwd* nobody = ::getpwnam("nobody");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(scene.pids.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  std::optional<trov::Output> output;
  std::thread runner([&] { output = trov::run(Scene::command(hang)); });
  const std::vector<selftest::Pid> ids = scene.wait_for_tools().at(0);
  const fs::path home = only_home(scene.tmp.path());
  ASSERT_FALSE(home.empty());
  fs::create_directory(home / "root-owned");
  trov::write_file(home / "root-owned" / "file", "x");
  ::kill(ids.at(2), SIGINT);
  runner.join();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->status, trov::ExitStatus::signaled(SIGINT, false));
  EXPECT_THAT(output->err.view(), HasSubstr("\nwarning: the temporary home " + home.string() +
                                            " is left behind: it could not be removed: " + selftest::os_text(EACCES) +
                                            "\n"));
  // The home and its mark stay for a later run.
  EXPECT_EQ(names_in(scene.tmp.path()).size(), 2U);
  fs::remove_all(home / "root-owned");
  SuiteRun later = scene.run("correct");
  later.launcher = selftest::unprivileged(scene.tmp.path());
  EXPECT_EQ(run_suite(later).stderr_text, "");
  EXPECT_TRUE(fs::is_empty(scene.tmp.path()));
}
#endif

}  // namespace
}  // namespace leftovers_test
