// A stop request that one thread makes and others notice or are woken by.
#pragma once

#include <functional>
#include <memory>

namespace trov {

namespace detail {
struct StopState;
}  // namespace detail

class StopSource;
class StopCallback;

// Tells whether a stop was requested of the StopSource it came from. A
// default-constructed token belongs to no source and is never stopped.
class StopToken {
 public:
  StopToken() noexcept = default;

  // Whether the source has been asked to stop.
  [[nodiscard]] bool stop_requested() const noexcept;
  // Whether a stop can ever be requested: the token has a source.
  [[nodiscard]] bool stop_possible() const noexcept { return state_ != nullptr; }

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

// Owns a stop request: the first request_stop() wins and runs the
// registered callbacks on the requesting thread.
class StopSource {
 public:
  // A source no stop has been requested of yet.
  StopSource();

  // Asks for the stop; returns false when it had been asked for already.
  bool request_stop() noexcept;
  // Whether the stop has been asked for.
  [[nodiscard]] bool stop_requested() const noexcept;
  // A token that observes this source.
  [[nodiscard]] StopToken get_token() const noexcept { return StopToken(state_); }

 private:
  std::shared_ptr<detail::StopState> state_;
};

// Runs a function once when the token's source is asked to stop: at once,
// on this thread, when it already was. Once the destructor has returned the
// function is neither running nor will run; a destructor called while the
// function runs on another thread waits for it to return.
class StopCallback {
 public:
  StopCallback(const StopToken& token, std::function<void()> callback);
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;
  ~StopCallback();

 private:
  friend struct detail::StopState;
  friend class StopSource;
  std::shared_ptr<detail::StopState> state_;
  std::function<void()> callback_;
  StopCallback* next_ = nullptr;
  StopCallback* prev_ = nullptr;
  bool registered_ = false;
};

}  // namespace trov
