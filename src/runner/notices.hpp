// Notices of slow tests: libtest's "has been running for over 60 seconds"
// lines on standard error, with what is known of the test's tool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "trov/process.hpp"
#include "trov/runner.hpp"

namespace trov::test::detail {

// Says on standard error which tests have been running for over a period,
// and again after each further period.
class SlowNotices {
 public:
  SlowNotices(Sink& err, std::mutex& report_mutex, std::chrono::nanoseconds period)
      : err_(err), report_mutex_(report_mutex), period_(period) {}

  // Says the notices as they fall due, on the calling thread, until quit().
  void watch();
  // Makes watch() return.
  void quit();
  // `watch` tells how the test's tool is doing; it outlives finished(e).
  void started(const Entry& e, const RunWatch* watch);
  void finished(const Entry& e);

 private:
  using Clock = std::chrono::steady_clock;
  struct Running {
    const Entry* entry;
    const RunWatch* watch;
    Clock::time_point due;
    int periods;
  };

  Sink& err_;
  std::mutex& report_mutex_;
  std::chrono::nanoseconds period_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Running> running_;
  bool quit_ = false;
};

}  // namespace trov::test::detail
