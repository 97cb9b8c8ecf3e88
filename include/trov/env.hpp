// This process's environment: reading, setting and scoped changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trov {

// Reads variable `name` of this process's environment as its raw bytes.
[[nodiscard]] std::optional<std::string> env_get(const std::string& name);

// Sets variable `name` to `value`; throws std::system_error naming both.
void env_set(const std::string& name, const std::string& value);

// Removes variable `name`; throws std::system_error naming it.
void env_remove(const std::string& name);

// Quotes `bytes` for a message: backslash escapes for quotes, backslashes and
// control characters, \xNN for bytes that are not UTF-8.
[[nodiscard]] std::string debug_quote(std::string_view bytes);

// Points a variable at a value for one scope, then gives it back exactly the
// bytes it held before, or removes it when it was absent.
class EnvVarGuard {
 public:
  EnvVarGuard(std::string name, const std::string& value);
  EnvVarGuard(const EnvVarGuard&) = delete;
  EnvVarGuard& operator=(const EnvVarGuard&) = delete;
  // Restores the variable unless restore() already did; a failure is thrown
  // unless the scope is already being left by an exception.
  ~EnvVarGuard() noexcept(false);  // NOLINT(bugprone-exception-escape): reporting is the point

  // Restores the variable now; throws std::system_error when that fails.
  void restore();

  // The value the variable held before the guard, if it was present.
  [[nodiscard]] const std::optional<std::string>& previous() const noexcept { return previous_; }

 private:
  std::string name_;
  std::optional<std::string> previous_;
  int uncaught_at_start_;
  bool restored_ = false;
};

}  // namespace trov
