// A thread that is joined when it goes, however the test that made it ends.
#pragma once

#include <thread>
#include <utility>

namespace selftest {

class JoinedThread {
 public:
  JoinedThread() noexcept = default;
  template <class F>
  explicit JoinedThread(F&& f) : thread_(std::forward<F>(f)) {}
  JoinedThread(JoinedThread&&) noexcept = default;
  JoinedThread& operator=(JoinedThread&& other) noexcept {
    join();
    thread_ = std::move(other.thread_);
    return *this;
  }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread() { join(); }

 private:
  void join() noexcept {
    if (thread_.joinable()) thread_.join();
  }
  std::thread thread_;
};

}  // namespace selftest
