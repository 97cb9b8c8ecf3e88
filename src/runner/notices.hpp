// Notices of slow tests: libtest's "has been running for over 60 seconds"
// lines on standard error, with what is known of the test's tool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "trov/process.hpp"
#include "trov/runner.hpp"

namespace trov::test::detail {

// What one test is doing, as a TurnLock tells it: waiting for the lock, or
// running, since when. One test at a time, on its own thread, changes it;
// the notices read it.
class TestPhase {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TestPhase(const Entry& entry) noexcept : entry_(entry), since_(Clock::now().time_since_epoch().count()) {}
  TestPhase(const TestPhase&) = delete;
  TestPhase& operator=(const TestPhase&) = delete;
  // Makes this the phase of the test on the calling thread while it lives.
  class Scope {
   public:
    explicit Scope(TestPhase& phase) noexcept;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    TestPhase* outer_;
  };
  // The phase of the test running on the calling thread, or nullptr.
  [[nodiscard]] static TestPhase* current() noexcept;

  [[nodiscard]] const Entry& entry() const noexcept { return entry_; }
  // From now on the test waits for `lock` (nullptr: it runs again).
  void wait_for(const TurnLock* lock) noexcept;
  // The lock the test waits for, or nullptr; and since when it does so, or
  // since when it runs.
  [[nodiscard]] const TurnLock* waiting_for() const noexcept { return waiting_.load(); }
  [[nodiscard]] Clock::time_point since() const noexcept {
    return Clock::time_point(Clock::duration(since_.load()));
  }

 private:
  const Entry& entry_;
  std::atomic<const TurnLock*> waiting_{nullptr};
  std::atomic<Clock::rep> since_;
};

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
  // `watch` tells how the test's tool is doing and `phase` whether it waits
  // for a lock; both outlive finished(e).
  void started(const Entry& e, const RunWatch* watch, const TestPhase* phase);
  void finished(const Entry& e);

 private:
  using Clock = std::chrono::steady_clock;
  struct Running {
    const Entry* entry;
    const RunWatch* watch;
    const TestPhase* phase;
    // Whether the test was waiting when `due` was set: each phase counts
    // its periods from its own start.
    bool waited;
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
