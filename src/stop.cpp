#include "trov/stop.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace trov {
namespace detail {

// Shared by a source, its tokens and the callbacks registered through them.
struct StopState {
  std::atomic<bool> requested{false};
  std::mutex mutex;
  std::condition_variable finished;
  StopCallback* head = nullptr;
  // The callback running now, and on which thread, so that a destructor on
  // another thread can wait for it while one on the same thread does not.
  const StopCallback* running = nullptr;
  std::thread::id runner;

  void unlink(StopCallback& cb) noexcept {
    if (cb.prev_ != nullptr) {
      cb.prev_->next_ = cb.next_;
    } else {
      head = cb.next_;
    }
    if (cb.next_ != nullptr) cb.next_->prev_ = cb.prev_;
    cb.next_ = cb.prev_ = nullptr;
    cb.registered_ = false;
  }
};

}  // namespace detail

bool StopToken::stop_requested() const noexcept { return state_ != nullptr && state_->requested.load(); }

StopSource::StopSource() : state_(std::make_shared<detail::StopState>()) {}

bool StopSource::stop_requested() const noexcept { return state_->requested.load(); }

bool StopSource::request_stop() noexcept {
  detail::StopState& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.requested.exchange(true)) return false;
  while (s.head != nullptr) {
    StopCallback& cb = *s.head;
    s.unlink(cb);
    s.running = &cb;
    s.runner = std::this_thread::get_id();
    lock.unlock();
    // A callback that throws would end the process anyway (noexcept here);
    // the ones registered are small wake-ups.
    cb.callback_();
    lock.lock();
    s.running = nullptr;
    s.finished.notify_all();
  }
  return true;
}

StopCallback::StopCallback(const StopToken& token, std::function<void()> callback)
    : state_(token.state_), callback_(std::move(callback)) {
  if (state_ == nullptr) return;
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->requested.load()) {
      next_ = state_->head;
      if (next_ != nullptr) next_->prev_ = this;
      state_->head = this;
      registered_ = true;
      return;
    }
  }
  callback_();
}

StopCallback::~StopCallback() {
  if (state_ == nullptr) return;
  std::unique_lock lock(state_->mutex);
  if (registered_) {
    state_->unlink(*this);
    return;
  }
  if (state_->running == this && state_->runner != std::this_thread::get_id()) {
    state_->finished.wait(lock, [this] { return state_->running != this; });
  }
}

}  // namespace trov
