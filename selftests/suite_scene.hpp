// A suite run whose tool hangs, set in private directories, and what it
// must leave: no temporary home once the next run has ended, and no process
// of the tool's.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "processes.hpp"
#include "support.hpp"
#include "trov/process.hpp"
#include "trov/stop.hpp"
#include "trov/temp_dir.hpp"

namespace selftest {

// A place for one run: the TMPDIR the suite makes its homes in, a directory
// where the hanging fake tool leaves its process ids, and room for reports.
struct Scene {
  trov::TempDir tmp = trov::TempDir::create();
  trov::TempDir pids = trov::TempDir::create();
  trov::TempDir reports = trov::TempDir::create();

  // The suite built against the fake tool in `mode`, started directly, or
  // through `launcher` (the probe's exec with its setup) when given.
  [[nodiscard]] trov::Command suite(const std::string& mode, const char* build = SUITE_WITH_FAKE,
                                    const std::vector<std::string>& launcher = {}) const {
    trov::Command command(launcher.empty() ? std::string(build) : launcher.front());
    for (std::size_t i = 1; i < launcher.size(); ++i) command.arg(launcher[i]);
    if (!launcher.empty()) command.arg(build);
    command.env("FAKE_QUORL_MODE", mode)
        .env("FAKE_QUORL_PIDDIR", pids.path().string())
        .env(support::kTempVariable, tmp.path().string());
    return command;
  }

  // Waits until a hanging tool has written its ids: "TOOL CHILD SUITE".
  [[nodiscard]] std::vector<Pid> wait_for_tool() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& e : std::filesystem::directory_iterator(pids.path())) {
        if (e.path().extension() != ".partial") return read_pids(e.path());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the tool never started";
    return {};
  }

  Scene() = default;
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  // A test that failed may have left a tool running: it goes with the test,
  // not with the run of every test.
  ~Scene() {
    if (::testing::Test::HasFailure()) end_tools();
  }

  // Every tool process any run recorded, and whether none of them runs;
  // those that do are ended.
  void expect_no_tool_left() const {
    for (const Pid pid : tool_processes()) EXPECT_TRUE(ends_soon(pid)) << "tool process " << pid << " still runs";
    end_tools();
  }

  // The tool's processes of every run, as the hanging tool records them
  // ("TOOL CHILD SUITE").
  [[nodiscard]] std::vector<Pid> tool_processes() const {
    std::vector<Pid> tools;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(pids.path(), ec)) {
      const std::vector<Pid> ids = read_pids(e.path());
      for (std::size_t i = 0; i + 1 < ids.size(); ++i) tools.push_back(ids[i]);
    }
    return tools;
  }

  void end_tools() const {
#ifndef _WIN32
    for (const Pid pid : tool_processes()) {
      if (!process_gone(pid)) ::kill(pid, SIGKILL);
    }
#endif
  }

  void expect_no_home_left() const {
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a temporary home was left behind";
  }

  // What a run left that the next run in the same TMPDIR does not remove:
  // the names in TMPDIR after a quick passing run there.
  [[nodiscard]] std::vector<std::string> left_after_next_run() const {
    trov::Command next(SUITE_WITH_FAKE);
    next.env("FAKE_QUORL_MODE", "correct").env(support::kTempVariable, tmp.path().string());
    const trov::Output output = trov::run(next);
    EXPECT_EQ(output.status, trov::ExitStatus::exited(0)) << "the next run: " << output.err.view();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    return names;
  }
};

// Runs a command on a thread of its own, so the test can act meanwhile. A
// run not finished when it goes (a test that failed on the way) is ended.
class Background {
 public:
  explicit Background(trov::Command command)
      : thread_([this, command = std::move(command)] {
          try {
            output_.emplace(trov::run(command, {stop_.get_token(), std::nullopt, nullptr}));
          } catch (const trov::Interrupted&) {
            // Ended by the destructor.
          }
        }) {}
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the end and hands over what the command left.
  trov::Output finish() {
    thread_.join();
    if (!output_) throw std::runtime_error("the command was ended before it finished");
    return std::move(*output_);
  }

 private:
  trov::StopSource stop_;
  std::optional<trov::Output> output_;
  std::thread thread_;
};

#ifndef _WIN32
// A FIFO of the test's own that the suite writes its report to, through
// the probe's --stdout: the test decides whether it is read, and when the
// reader goes.
struct ReportFifo {
  trov::TempDir dir = trov::TempDir::create();
  std::filesystem::path path = dir.path() / "report";
  int reader = -1;
  ReportFifo() {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) throw std::system_error(errno, std::generic_category(), "opening the report's FIFO");
  }
  ReportFifo(const ReportFifo&) = delete;
  ReportFifo& operator=(const ReportFifo&) = delete;
  ~ReportFifo() { close(); }
  void close() {
    if (reader >= 0) ::close(reader);
    reader = -1;
  }
};
#endif

}  // namespace selftest
