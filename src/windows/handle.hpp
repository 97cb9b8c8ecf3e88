// An owned Windows handle.
#pragma once

#include <windows.h>

#include <utility>

namespace trov::platform {

// Owns a kernel handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() noexcept = default;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, CreateEventW as null; folding one into
  // the other leaves valid() and reset() a single value to test.
  explicit Handle(HANDLE handle) noexcept : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    // Without this check, moving a handle onto itself would close it and leave null.
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  [[nodiscard]] HANDLE get() const noexcept { return handle_; }
  [[nodiscard]] bool valid() const noexcept { return handle_ != nullptr; }
  // The caller must close what it gets; the destructor here then does nothing.
  [[nodiscard]] HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
  void reset() noexcept {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace trov::platform
