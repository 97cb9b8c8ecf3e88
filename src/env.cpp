/*
 * Reads and changes environment variables through the platform layer, turning its error codes into
 * std::system_error with the name and value quoted. EnvVarGuard builds on these calls to set a
 * variable for a scope and put the earlier state back.
 */
#include "trov/env.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "platform.hpp"
#include "trov/error.hpp"
#include "trov/utf8.hpp"

namespace trov {

std::optional<std::string> env_get(const std::string& name) { return platform::get_env(name); }

void env_set(const std::string& name, const std::string& value) {
  if (const int err = platform::set_env(name, value); err != 0) {
    throw std::system_error(std::error_code(err, platform::code_category()),
                            "failed to set environment variable `" + debug_quote(name) + "` to `" +
                                debug_quote(value) + "`");
  }
}

void env_remove(const std::string& name) {
  if (const int err = platform::unset_env(name); err != 0) {
    throw std::system_error(std::error_code(err, platform::code_category()),
                            "failed to remove environment variable `" + debug_quote(name) + "`");
  }
}

std::string debug_quote(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!bytes.empty()) {
    const std::size_t valid = utf8_valid_prefix(bytes);
    for (const char c : bytes.substr(0, valid)) {
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (u < 0x20U || u == 0x7FU) {
            out += "\\u{";
            if (u >= 0x10U) out += kHex[u >> 4U];
            out += kHex[u & 0xFU];
            out += '}';
          } else {
            out += c;
          }
      }
    }
    bytes.remove_prefix(valid);
    if (!bytes.empty()) {
      const auto u = static_cast<unsigned char>(bytes.front());
      out += "\\x";
      out += kHex[u >> 4U];
      out += kHex[u & 0xFU];
      bytes.remove_prefix(1);
    }
  }
  out += '"';
  return out;
}

// The old value is captured before env_set replaces it. If env_set throws, the destructor does not
// run and nothing is restored.
EnvVarGuard::EnvVarGuard(std::string name, const std::string& value)
    : name_(std::move(name)),
      previous_(env_get(name_)),
      uncaught_at_start_(std::uncaught_exceptions()) {
  env_set(name_, value);
}

void EnvVarGuard::restore() {
  if (restored_) return;
  // Set before the attempt, so after a restore that throws the destructor does not try again.
  restored_ = true;
  if (previous_) {
    env_set(name_, *previous_);
  } else {
    env_remove(name_);
  }
}

// Comparing with the count taken at construction, not with zero, lets a guard created during
// unwinding still report its own failure.
EnvVarGuard::~EnvVarGuard() noexcept(false) {  // NOLINT(bugprone-exception-escape)
  try {
    restore();
  } catch (...) {
    // Throwing while another exception unwinds would terminate the process.
    if (std::uncaught_exceptions() == uncaught_at_start_) throw;
  }
}

}  // namespace trov
