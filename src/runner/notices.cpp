/*
 * Keeps a list of running tests with the time each next notice is due. watch sleeps until the
 * earliest of these and writes the notices, while started, finished and quit change the shared
 * state from other threads under mutex_.
 */
#include "runner/notices.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace trov::test::detail {
namespace {

// 60 s goes from "60.000000" to "60." and then "60"; half a second gives "0.5".
std::string period_text(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  std::string text = std::to_string(s);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// What a notice adds about the tool, or nothing when that cannot be told.
std::string describe(const RunWatch* watch) noexcept {
  if (watch == nullptr) return {};
  try {
    return watch->describe();
  } catch (...) {
    return {};
  }
}

}  // namespace

void SlowNotices::watch() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (running_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto next = std::min_element(running_.begin(), running_.end(),
                                       [](const Running& a, const Running& b) { return a.due < b.due; })->due;
    // Any wake-up before the deadline may mean a new test or quit, so the state is read afresh.
    if (changed_.wait_until(lock, next) != std::cv_status::timeout) continue;
    std::string text;
    for (Running& r : running_) {
      if (r.due > Clock::now()) continue;
      // The opening words are libtest's, which tools match; then what
      // is known of the tool the test runs.
      text += "test " + std::string(r.entry->name) + " has been running for over " +
              period_text(period_ * r.periods) + " seconds";
      if (const std::string now = describe(r.watch); !now.empty()) text += ": " + now;
      text += '\n';
      ++r.periods;
      // Counted from the old due time, so delays do not add up; a 60 s period announces 60, then
      // 120.
      r.due += period_;
    }
    // Released before taking report_mutex_, so a slow write does not block started or finished.
    lock.unlock();
    if (!text.empty()) {
      const std::lock_guard report(report_mutex_);
      try {
        err_.write(text);
      } catch (const std::system_error&) {
        // Nowhere else to say it.
      }
    }
    lock.lock();
  }
}

void SlowNotices::quit() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
}

void SlowNotices::started(const Entry& e, const RunWatch* watch) {
  const std::lock_guard lock(mutex_);
  running_.push_back({&e, watch, Clock::now() + period_, 1});
  changed_.notify_all();
}

// Needs no wake-up: watch at worst wakes at the old deadline and finds nothing to say.
void SlowNotices::finished(const Entry& e) {
  const std::lock_guard lock(mutex_);
  std::erase_if(running_, [&](const Running& r) { return r.entry == &e; });
}

}  // namespace trov::test::detail
