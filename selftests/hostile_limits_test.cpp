// The suite started the ways a CI container may start it: SIGCHLD ignored,
// no processes to spare, a file-size limit, the first process of a PID
// namespace, a report that cannot be written or is read slowly or not at
// all, a JUnit path that does not work. The verdict still arrives, whole,
// or the run says plainly why it could not; whatever ends it, it ends with
// the usual status and leaves neither a home nor a tool behind.
#include <cerrno>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulated.hpp"
#include "joined_thread.hpp"
#include "os_text.hpp"
#include "processes.hpp"
#include "sanitizers.hpp"
#include "suite_runs.hpp"
#include "suite_scene.hpp"
#include "trov/file.hpp"
#include "trov/process.hpp"
#include "trov/temp_dir.hpp"

namespace hostile_limits_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using selftest::kTests;

// A suite (the reference one unless told) through the probe's launcher
// with `setup`, with its homes in `tmp`.
trov::Command launched(const std::vector<std::string>& launcher, const fs::path& tmp,
                       const std::vector<std::string>& args = {}, const char* suite = SUITE_WITH_REFERENCE) {
  trov::Command command(launcher.front());
  for (std::size_t i = 1; i < launcher.size(); ++i) command.arg(launcher[i]);
  command.arg(suite);
  for (const std::string& a : args) command.arg(a);
  command.env("TMPDIR", tmp.string());
  return command;
}

using selftest::Background;
using selftest::Scene;

// A file of `size` bytes, as a CI log already is when the suite's output
// is appended to it.
fs::path log_of(const fs::path& dir, std::size_t size) {
  const fs::path log = dir / "job.log";
  trov::write_file(log, std::string(size, 'x'));
  return log;
}

TEST(HostileStart, SigchldIgnoredByWhoeverStartedTheSuite) {
  const trov::TempDir tmp = trov::TempDir::create();
  const trov::Output output = trov::run(launched(selftest::probe_exec({"--ignore-sigchld"}), tmp.path()));
  EXPECT_EQ(output.status, trov::ExitStatus::exited(0)) << output.out.view() << output.err.view();
  EXPECT_THAT(output.out.view(), HasSubstr("test result: ok. 4 passed;"));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// No process or thread to spare (ulimit -u): nothing can be started, and
// yet every test is reported, with the reason, and the summary follows.
TEST(HostileStart, OutOfProcessesEveryTestIsStillReported) {
  if (selftest::kEmulated) GTEST_SKIP() << "under qemu-user the emulator itself needs the threads this takes away";
  const trov::TempDir tmp = trov::TempDir::create();
  trov::Command command =
      launched(selftest::unprivileged(tmp.path(), {"--rlimit", "nproc=1"}), tmp.path(), {"--format", "json"});
  // LeakSanitizer needs a thread of its own at exit, which this limit denies.
  command.env("ASAN_OPTIONS", "detect_leaks=0");
  const trov::Output output = trov::run(command);
  EXPECT_EQ(output.status, trov::ExitStatus::exited(101)) << output.err.view();
  std::map<std::string, std::string> failed;
  std::string summary;
  std::istringstream lines{std::string(output.out.view())};
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line);
    if (event["type"] == "test" && event["event"] == "failed") failed[event["name"]] = event["stdout"];
    if (event["type"] == "suite" && event["event"] != "started") summary = event["event"];
  }
  EXPECT_EQ(summary, "failed");
  for (const char* name : kTests) {
    ASSERT_TRUE(failed.contains(name)) << name << " was not reported: " << output.out.view() << output.err.view();
    EXPECT_THAT(failed[name], HasSubstr("failed to run quorl plugin-session-start: cannot start "));
    EXPECT_THAT(failed[name], HasSubstr(selftest::os_text(EAGAIN)));
  }
  EXPECT_THAT(output.err.view(), Not(HasSubstr("the test runner failed")));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

struct ClosedStreams {
  const char* name;
  std::vector<int> closed;
};

// Started with standard streams closed, as some service managers and job
// runners start programs: no descriptor of the suite's may take a closed
// stream's number, or what is meant for that stream lands in a pipe of the
// suite's own. With standard output open the report arrives whole; without
// it the run stops, since its report cannot be written. Either way the run
// ends by its verdict, never by a signal, and leaves nothing behind.
TEST(HostileStart, ClosedStandardStreamsNeitherMisleadNorKillTheRun) {
  const ClosedStreams cases[] = {
      {"stdin", {0}},
      {"stderr", {2}},
      {"stdin and stderr", {0, 2}},
      {"stdout", {1}},
      {"stdin and stdout", {0, 1}},
      {"stdout and stderr", {1, 2}},
      {"all three", {0, 1, 2}},
  };
  for (const ClosedStreams& c : cases) {
    const trov::TempDir tmp = trov::TempDir::create();
    std::vector<std::string> setup;
    for (const int fd : c.closed) setup.insert(setup.end(), {"--close", std::to_string(fd)});
    // A failing test, so that the report also carries a long failure.
    const trov::Output output =
        trov::run(launched(selftest::probe_exec(setup), tmp.path(), {"--exact", "rejects_velin_wrapper_agent_type"},
                           SUITE_WITH_FAKE)
                      .env("FAKE_QUORL_MODE", "tag-always"));
    const bool stdout_open = std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end();
    const bool stderr_open = std::find(c.closed.begin(), c.closed.end(), 2) == c.closed.end();
    EXPECT_EQ(output.status, trov::ExitStatus::exited(101)) << c.name << ": " << output.err.view();
    if (stdout_open) {
      EXPECT_THAT(output.out.view(), HasSubstr("velin-wrapper session must NOT emit <trov-live-auto-pick>")) << c.name;
      EXPECT_THAT(output.out.view(), HasSubstr("test result: FAILED. 0 passed; 1 failed;")) << c.name;
    } else if (stderr_open) {
      EXPECT_EQ(output.err.view(), "error: stopped: cannot write the report to standard output: " +
                                       selftest::os_text(EBADF) + "; 1 test not run\n")
          << c.name;
    }
    EXPECT_TRUE(fs::is_empty(tmp.path())) << c.name << ": a temporary home was left behind";
  }
}

// Too few descriptors for a tool run (ulimit -n from 5 to 12, with the
// default number of threads): every test fails saying so, the summary still
// comes, and no home stays, not even one the clear test had filled.
TEST(HostileStart, TooFewDescriptorsFailEveryTestAndLeaveNothing) {
  if (selftest::kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own at these limits";
  if (selftest::kEmulated) GTEST_SKIP() << "under qemu-user the emulator itself needs descriptors these limits deny";
  for (int limit = 5; limit <= 12; ++limit) {
    const trov::TempDir tmp = trov::TempDir::create();
    const trov::Output output = trov::run(launched(selftest::probe_exec({"--rlimit", "nofile=" + std::to_string(limit)}),
                                                   tmp.path(), {"--format", "json"}));
    EXPECT_EQ(output.status, trov::ExitStatus::exited(101)) << "nofile=" << limit << ": " << output.err.view();
    std::map<std::string, std::string> failed;
    std::string summary;
    std::istringstream lines{std::string(output.out.view())};
    for (std::string line; std::getline(lines, line);) {
      const auto event = nlohmann::json::parse(line);
      if (event["type"] == "test" && event["event"] == "failed") failed[event["name"]] = event["stdout"];
      if (event["type"] == "suite" && event["event"] != "started") summary = event["event"];
    }
    EXPECT_EQ(summary, "failed") << "nofile=" << limit;
    for (const char* name : kTests) {
      EXPECT_THAT(failed[name], HasSubstr(selftest::os_text(EMFILE))) << "nofile=" << limit << " / " << name;
    }
    EXPECT_EQ(output.err.view(), "") << "nofile=" << limit;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "nofile=" << limit << ": a temporary home was left behind";
  }
}

struct MemoryCase {
  const char* name;
  // The limit, beyond what the suite needs for a run with little output.
  std::size_t above_baseline;
  std::vector<std::string> message_parts;
};

constexpr std::size_t kMiB = std::size_t{1} << 20U;
// Each stream floods this much: its capture grows by doubling to twice it.
constexpr std::size_t kFlood = 128 * kMiB;

// The suite's one test with the fake tool flooding `bytes` per stream,
// under an address-space limit of `limit`; returns the failure it reports
// (empty when none, or when the suite could not even start).
std::string failure_under_limit(std::size_t limit, std::size_t bytes, const fs::path& tmp) {
  trov::Command command(TROV_PROBE);
  command.arg("exec").arg("--rlimit").arg("as=" + std::to_string(limit)).arg("--");
  command.arg(SUITE_WITH_FAKE).arg("--exact").arg("emits_auto_pick_on_clean_startup").arg("--format").arg("json");
  command.env("FAKE_QUORL_MODE", "flood")
      .env("FAKE_QUORL_FLOOD_EXIT", "0")
      .env("FAKE_QUORL_FLOOD_BYTES", std::to_string(bytes))
      .env("TMPDIR", tmp.string());
  const trov::Output output = trov::run(command);
  if (output.status != trov::ExitStatus::exited(101)) return {};
  std::string failure;
  std::istringstream lines{std::string(output.out.view())};
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded()) return {};
    if (event["type"] == "test" && event["event"] == "failed") failure = event["stdout"];
  }
  return failure;
}

// The address space the suite needs to fail its test with the whole
// evidence of a small output: what this C library, this architecture and
// the runtime take, measured rather than assumed (glibc's thread arenas
// take far more than musl's heap). Found to 4 MiB by bisection.
std::size_t baseline_address_space(const fs::path& tmp) {
  // Small enough to stay on the heap, below the flood mappings.
  constexpr std::size_t kSmall = 16U << 10U;
  const auto whole = [&](std::size_t limit) {
    return failure_under_limit(limit, kSmall, tmp).find("; got stdout:\n") != std::string::npos;
  };
  std::size_t low = 4 * kMiB;
  std::size_t high = 4096 * kMiB;
  if (!whole(high)) return 0;
  while (high - low > 4 * kMiB) {
    const std::size_t mid = low + (high - low) / 2;
    (whole(mid) ? high : low) = mid;
  }
  return high;
}

class TightMemory : public ::testing::TestWithParam<MemoryCase> {};

// 2 x 128 MiB of output under ulimit -v: when the capture does not fit, the
// run says how much it had read; when the capture fits but the failure
// message would not, the message still names the broken rule and tells the
// evidence's size. Never "std::bad_alloc" alone.
TEST_P(TightMemory, AFailureStillNamesItsRule) {
  if (selftest::kSanitized) GTEST_SKIP() << "sanitizer runtimes reserve more address space than any limit leaves";
  if (selftest::kEmulated) GTEST_SKIP() << "under qemu-user the emulator's own reservations share the limit";
  if (const std::string why = selftest::no_enforced_rlimit_as(); !why.empty()) GTEST_SKIP() << why;
  const MemoryCase& c = GetParam();
  const trov::TempDir tmp = trov::TempDir::create();
  const std::size_t baseline = baseline_address_space(tmp.path());
  ASSERT_NE(baseline, 0U) << "the suite does not run to its report even with 4 GiB of address space";
  const std::string failure = failure_under_limit(baseline + c.above_baseline, kFlood, tmp.path());
  for (const std::string& part : c.message_parts) {
    EXPECT_THAT(failure, HasSubstr(part)) << "limit: " << (baseline + c.above_baseline) / kMiB << " MiB, "
                                          << baseline / kMiB << " MiB of it the baseline";
  }
  EXPECT_THAT(failure, Not(HasSubstr("bad_alloc")));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Both captures grow to 2 x kFlood; the message would copy both once more.
INSTANTIATE_TEST_SUITE_P(
    HostileStart, TightMemory,
    ::testing::Values(
        // Room for one grown capture, not for two.
        MemoryCase{"capture_does_not_fit",
                   2 * kFlood + 32 * kMiB,
                   {"----\nfailed to run quorl plugin-session-start: the output of ",
                    " did not fit in memory after ", " of stderr: " + selftest::os_text(ENOMEM) + "\n"}},
        // Room for both captures and some slack, not for the copy.
        MemoryCase{"message_does_not_fit",
                   4 * kFlood + kFlood,
                   {"----\nexpected stdout to contain a hookSpecificOutput line with <trov-live-auto-pick>; the "
                    "evidence could not be held in memory (stdout: 134217750 bytes, stderr: 134217728 bytes)\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ulimit -f 0: every file the suite writes fails with EFBIG. Only the test
// whose fixture is a file fails, saying so; the run's mark cannot be
// written either, and nothing of it is left.
TEST(HostileStart, AFileSizeLimitOfZeroFailsOnlyTheTestThatWritesAFile) {
  if (selftest::kThreadSanitized) {
    GTEST_SKIP() << "ThreadSanitizer's runtime writes a file of its own in $TMPDIR as the suite starts, which this "
                    "limit refuses";
  }
  const Scene scene;
  const trov::Output output =
      trov::run(launched(selftest::probe_exec({"--rlimit", "fsize=0"}), scene.tmp.path()));
  EXPECT_EQ(output.status, trov::ExitStatus::exited(101)) << output.err.view();
  EXPECT_THAT(output.out.view(), HasSubstr("test result: FAILED. 3 passed; 1 failed;"));
  EXPECT_THAT(output.out.view(), HasSubstr("---- coexists_with_ambrel_reorientation_on_clear at "));
  EXPECT_THAT(output.out.view(), HasSubstr("/quorlery/phase33-test-clear/info.json: " + selftest::os_text(EFBIG)));
  EXPECT_EQ(output.err.view(), "");
  scene.expect_no_home_left();
}

// ulimit -f 1 with the report appended to a log already past it: the
// report cannot be written, so the run stops before any test, saying why.
TEST(HostileStart, AReportAppendedPastTheFileSizeLimitStopsTheRunSayingWhy) {
  const Scene scene;
  const fs::path log = log_of(scene.reports.path(), 2048);
  const trov::Output output = trov::run(
      scene.suite("hang", SUITE_WITH_FAKE, selftest::probe_exec({"--rlimit", "fsize=1024", "--append", "1", log.string()})));
  EXPECT_EQ(output.status, trov::ExitStatus::exited(101));
  EXPECT_EQ(output.err.view(), "error: stopped: cannot write the report to standard output: " +
                                   selftest::os_text(EFBIG) + "; 4 tests not run\n");
  EXPECT_EQ(fs::file_size(log), 2048U);
  EXPECT_EQ(scene.left_after_next_run(), std::vector<std::string>());
}

// The same with standard error appended: what the run says there is lost,
// and the rest goes on; a signal then stops the run as ever.
TEST(HostileStart, StandardErrorAppendedPastTheFileSizeLimitKillsNothing) {
  const Scene scene;
  const fs::path log = log_of(scene.reports.path(), 2048);
  trov::Command command =
      scene.suite("hang", SUITE_WITH_FAKE, selftest::probe_exec({"--rlimit", "fsize=1024", "--append", "2", log.string()}));
  command.arg("--test-threads").arg("1");
  Background run(std::move(command));
  const std::vector<selftest::Pid> ids = scene.wait_for_tool();
  ASSERT_EQ(ids.size(), 3U);
  ASSERT_EQ(::kill(ids[2], SIGTERM), 0);
  const trov::Output output = run.finish();
  EXPECT_EQ(output.status, trov::ExitStatus::signaled(SIGTERM, false));
  EXPECT_THAT(output.out.view(), HasSubstr("\ninterrupted by SIGTERM\n"));
  EXPECT_EQ(fs::file_size(log), 2048U);
  scene.expect_no_tool_left();
  EXPECT_EQ(scene.left_after_next_run(), std::vector<std::string>());
}

// A JUnit file that grows past the limit is named with the reason.
TEST(HostileStart, AJunitFilePastTheFileSizeLimitIsNamedWithTheReason) {
  const Scene scene;
  const fs::path junit = scene.reports.path() / "report.xml";
  trov::Command command =
      scene.suite("tag-always", SUITE_WITH_FAKE, selftest::probe_exec({"--rlimit", "fsize=1024"}));
  command.arg("--junit").arg(junit.string());
  const trov::Output output = trov::run(command);
  EXPECT_EQ(output.status, trov::ExitStatus::exited(101));
  EXPECT_THAT(output.out.view(), HasSubstr("test result: FAILED. 1 passed; 3 failed;"));
  EXPECT_EQ(output.err.view(),
            "error: cannot write the JUnit report file " + junit.string() + ": " + selftest::os_text(EFBIG) + "\n");
  scene.expect_no_home_left();
}

// Whether this process may make the namespaces the probe's `setup` asks
// for; the reason when not.
std::string namespaces_refused(const std::vector<std::string>& setup) {
  if (::geteuid() != 0) return "needs root, to make namespaces";
  return selftest::launcher_refused(setup);
}

struct PidOneCase {
  const char* name;
  int signal;
};

void PrintTo(const PidOneCase& c, std::ostream* os) { *os << c.name; }

class AsPidOne : public ::testing::TestWithParam<PidOneCase> {};

// As the first process of a PID namespace (a container with no init), the
// suite cannot die by a signal it has no handler for: a stop by a signal
// then ends it with 128 and the signal's number, as a shell would report
// the death, having cleaned up as ever. Every process of the namespace,
// the tool's included, ends with its first.
TEST_P(AsPidOne, AStopEndsTheSuiteWithTheSignalsStatus) {
  if (selftest::kEmulated) {
    GTEST_SKIP() << "qemu-user, as the first process of a PID namespace, waits for ever on the signal it raises to "
                    "die by its guest's, which the system drops";
  }
  const PidOneCase& c = GetParam();
  const Scene scene;
  const fs::path first = scene.reports.path() / "first";
  const std::vector<std::string> setup = {"--rlimit", "core=0", "--pid-namespace", first.string()};
  if (const std::string refused = namespaces_refused(setup); !refused.empty()) GTEST_SKIP() << refused;
  trov::Command command = scene.suite("hang", SUITE_WITH_FAKE, selftest::probe_exec(setup));
  command.arg("--test-threads").arg("1").arg("--timeout").arg("10");
  Background run(std::move(command));
  static_cast<void>(scene.wait_for_tool());
  ASSERT_TRUE(selftest::wait_for_file(first));
  const std::vector<selftest::Pid> suite = selftest::read_pids(first);
  ASSERT_EQ(suite.size(), 1U);
  ASSERT_EQ(::kill(suite[0], c.signal), 0);
  const trov::Output output = run.finish();
  EXPECT_EQ(output.status, trov::ExitStatus::exited(128 + static_cast<std::uint32_t>(c.signal)));
  const std::string name = trov::ExitStatus::signaled(c.signal, false).to_string();
  const std::string cause = name.substr(name.find('(') + 1, name.size() - name.find('(') - 2);
  EXPECT_EQ(output.err.view(),
            "error: interrupted by " + cause + " while running coexists_with_ambrel_reorientation_on_clear; 3 tests not run\n");
  EXPECT_EQ(scene.left_after_next_run(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(HostileStart, AsPidOne,
                         ::testing::Values(PidOneCase{"sigterm", SIGTERM}, PidOneCase{"sigint", SIGINT},
                                           PidOneCase{"sighup", SIGHUP}, PidOneCase{"sigquit", SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReportOutput, AFullDeviceFailsTheRunWithTheReason) {
  if (const std::string why = selftest::no_dev_full(); !why.empty()) GTEST_SKIP() << why;
  const trov::TempDir tmp = trov::TempDir::create();
  const trov::Output output =
      trov::run(launched(selftest::probe_exec({"--stdout", "/dev/full"}), tmp.path()));
  EXPECT_EQ(output.status, trov::ExitStatus::exited(101));
  EXPECT_EQ(output.err.view(),
            "error: stopped: cannot write the report to standard output: " + selftest::os_text(ENOSPC) +
                "; 4 tests not run\n");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A non-blocking pipe whose reader takes its time: every write that finds
// the pipe full is retried until the whole report is through.
TEST(ReportOutput, ANonBlockingPipeWithASlowReaderGetsEverything) {
  const trov::TempDir tmp = trov::TempDir::create();
  constexpr std::size_t kBytes = std::size_t{4} << 20U;
  trov::Command shell("/bin/bash");
  shell.arg("-c")
      .arg("\"$0\" exec --nonblock-stdout -- \"$1\" --format json --exact rejects_velin_wrapper_agent_type "
           "| { sleep 0.5; cat; }")
      .arg(TROV_PROBE)
      .arg(SUITE_WITH_FAKE)
      .env("FAKE_QUORL_MODE", "flood")
      .env("FAKE_QUORL_FLOOD_BYTES", std::to_string(kBytes))
      .env("TMPDIR", tmp.path().string());
  const trov::Output output = trov::run(shell);
  EXPECT_EQ(output.err.view(), "");
  std::string failure;
  std::string summary;
  std::istringstream lines{std::string(output.out.view())};
  for (std::string line; std::getline(lines, line);) {
    const auto event = nlohmann::json::parse(line);
    if (event["type"] == "test" && event["event"] == "failed") failure = event["stdout"];
    if (event["type"] == "suite" && event["event"] != "started") summary = event["event"];
  }
  EXPECT_EQ(summary, "failed") << "the report was cut";
  EXPECT_GT(failure.size(), kBytes);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Standard output a pipe whose reader stopped reading (a stalled log
// collector) while one test's large failure is being reported and another
// test's tool runs: a stop by a signal still ends the run (the write waits
// on the stop too), the tool and every home with it, and the suite dies by
// the signal. What could not be written is lost, as the reader never read.
TEST(ReportOutput, AStopEndsTheRunWhileItsReportWaitsOnAStalledReader) {
  const Scene scene;
  selftest::ReportFifo fifo;
  const trov::TempDir marks = trov::TempDir::create();
  const fs::path first = marks.path() / "first";
  trov::Command command =
      scene.suite("flood-then-hang", SUITE_WITH_FAKE, selftest::probe_exec({"--stdout", fifo.path.string()}));
  command.env("FAKE_QUORL_FLOOD_BYTES", std::to_string(1U << 20U))
      .env("FAKE_QUORL_FIRST", first.string())
      .arg("--format").arg("json").arg("--test-threads").arg("2").arg("--exact")
      .arg("emits_auto_pick_on_clean_startup").arg("rejects_velin_wrapper_agent_type");
  // Drains the pipe should the run never end without its reader, so that
  // a failure does not hang the test.
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  std::atomic<bool> drained{false};
  const selftest::JoinedThread watchdog([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) return;
    drained = true;
    const int flags = ::fcntl(fifo.reader, F_GETFL);
    ::fcntl(fifo.reader, F_SETFL, flags & ~O_NONBLOCK);
    char buffer[65536];
    while (::read(fifo.reader, buffer, sizeof buffer) > 0) {
    }
  });
  std::optional<trov::Output> output;
  std::string hanging;
  {
    Background run(std::move(command));
    const std::vector<selftest::Pid> ids = scene.wait_for_tool();
    ASSERT_EQ(ids.size(), 3U);
    // Both workers race for the suite's lock: the test that took it first
    // flooded, and the other one's tool hangs.
    hanging = fs::exists(first / "velin") ? "emits_auto_pick_on_clean_startup" : "rejects_velin_wrapper_agent_type";
    // One test's tool runs; the other test's report has filled the pipe: a
    // writer of the test's own, which never writes, finds no room.
    const int probe_writer = ::open(fifo.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe_writer, 0);
    bool full = false;
    for (int i = 0; i < 6000 && !full; ++i) {
      pollfd room{probe_writer, POLLOUT, 0};
      full = ::poll(&room, 1, 0) == 0;
      if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(probe_writer);
    ASSERT_TRUE(full) << "the report never filled the pipe";
    ASSERT_EQ(::kill(ids[2], SIGTERM), 0);
    output = run.finish();
  }
  {
    const std::lock_guard lock(mutex);
    finished = true;
  }
  changed.notify_all();
  EXPECT_FALSE(drained) << "the run went on waiting for its stalled reader";
  EXPECT_EQ(output->status, trov::ExitStatus::signaled(SIGTERM, false));
  EXPECT_EQ(output->err.view(), "error: interrupted by SIGTERM while running " + hanging + "\n");
  scene.expect_no_tool_left();
  scene.expect_no_home_left();
}

struct JunitCase {
  const char* name;
  std::string path;
  std::string error;
  bool tests_run;
};

void PrintTo(const JunitCase& c, std::ostream* os) { *os << c.name; }

class JunitPath : public ::testing::TestWithParam<JunitCase> {};

TEST_P(JunitPath, AnUnusablePathIsNamedWithTheReason) {
  const JunitCase& c = GetParam();
  if (c.path == "/dev/full") {
    if (const std::string why = selftest::no_dev_full(); !why.empty()) GTEST_SKIP() << why;
  }
  const trov::TempDir tmp = trov::TempDir::create();
  trov::Command command(SUITE_WITH_REFERENCE);
  command.arg("--junit").arg(c.path).env("TMPDIR", tmp.path().string());
  const trov::Output output = trov::run(command);
  EXPECT_EQ(output.status, trov::ExitStatus::exited(101));
  EXPECT_EQ(output.err.view(), c.error);
  if (c.tests_run) {
    EXPECT_THAT(output.out.view(), HasSubstr("test result: ok. 4 passed;"));
  } else {
    EXPECT_EQ(output.out.view(), "") << "tests ran although the report could never be written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Suite, JunitPath,
    ::testing::Values(
        JunitCase{"missing_directory", "/nonexistent/report.xml",
                  "error: cannot open the JUnit report file /nonexistent/report.xml: " + selftest::os_text(ENOENT) + "\n",
                  false},
        JunitCase{"a_directory", "/", "error: cannot open the JUnit report file /: " + selftest::os_text(EISDIR) + "\n", false},
        JunitCase{"full_device", "/dev/full",
                  "error: cannot write the JUnit report file /dev/full: " + selftest::os_text(ENOSPC) + "\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostile_limits_test
