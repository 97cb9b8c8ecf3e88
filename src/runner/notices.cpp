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

thread_local TestPhase* current_phase = nullptr;

// The notice for a test that has taken `periods` periods in its phase: a
// running one in libtest's words, which tools match, then what is known of
// its tool; a waiting one names what it waits for and who holds it.
std::string notice(const Entry& e, const TurnLock* waiting, const RunWatch* watch, const std::string& over) {
  if (waiting != nullptr) {
    std::string text = "test " + std::string(e.name) + " has been waiting for over " + over + " seconds for " +
                       std::string(waiting->name());
    if (const Entry* holder = waiting->holder(); holder != nullptr) text += ", held by " + std::string(holder->name);
    return text;
  }
  std::string text = "test " + std::string(e.name) + " has been running for over " + over + " seconds";
  if (const std::string now = describe(watch); !now.empty()) text += ": " + now;
  return text;
}

}  // namespace

TestPhase::Scope::Scope(TestPhase& phase) noexcept : outer_(current_phase) { current_phase = &phase; }

TestPhase::Scope::~Scope() { current_phase = outer_; }

TestPhase* TestPhase::current() noexcept { return current_phase; }

void TestPhase::wait_for(const TurnLock* lock) noexcept {
  since_.store(Clock::now().time_since_epoch().count());
  waiting_.store(lock);
}

void SlowNotices::watch() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (running_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto next = std::min_element(running_.begin(), running_.end(),
                                       [](const Running& a, const Running& b) { return a.due < b.due; })->due;
    if (changed_.wait_until(lock, next) != std::cv_status::timeout) continue;
    std::string text;
    for (Running& r : running_) {
      const TurnLock* waiting = r.phase != nullptr ? r.phase->waiting_for() : nullptr;
      if ((waiting != nullptr) != r.waited) {
        // A test that began or ended a wait since: its new phase counts
        // from its own start.
        r.waited = waiting != nullptr;
        r.due = r.phase->since() + period_;
        r.periods = 1;
      }
      if (r.due > Clock::now()) continue;
      text += notice(*r.entry, waiting, r.watch, period_text(period_ * r.periods)) + '\n';
      ++r.periods;
      r.due += period_;
    }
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

void SlowNotices::started(const Entry& e, const RunWatch* watch, const TestPhase* phase) {
  const std::lock_guard lock(mutex_);
  running_.push_back({&e, watch, phase, false, Clock::now() + period_, 1});
  changed_.notify_all();
}

// Needs no wake-up: watch at worst wakes at the old deadline and finds nothing to say.
void SlowNotices::finished(const Entry& e) {
  const std::lock_guard lock(mutex_);
  std::erase_if(running_, [&](const Running& r) { return r.entry == &e; });
}

}  // namespace trov::test::detail

namespace trov::test {

void TurnLock::lock() {
  detail::TestPhase* phase = detail::TestPhase::current();
  if (!mutex_.try_lock()) {
    if (phase != nullptr) phase->wait_for(this);
    mutex_.lock();
    if (phase != nullptr) phase->wait_for(nullptr);
  }
  holder_.store(phase != nullptr ? &phase->entry() : nullptr);
}

bool TurnLock::try_lock() noexcept {
  if (!mutex_.try_lock()) return false;
  const detail::TestPhase* phase = detail::TestPhase::current();
  holder_.store(phase != nullptr ? &phase->entry() : nullptr);
  return true;
}

void TurnLock::unlock() noexcept {
  holder_.store(nullptr);
  mutex_.unlock();
}

}  // namespace trov::test
