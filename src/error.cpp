/*
 * Defines the error category for errno values, which borrows the generic category's text and
 * appends the number, and builds system_error exceptions from it.
 */
#include "trov/error.hpp"

#include <cstring>

namespace trov {
namespace {

class OsCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "os"; }
  [[nodiscard]] std::string message(int ev) const override {
    return std::generic_category().message(ev) + " (os error " + std::to_string(ev) + ")";
  }
  // Compares equal to std::errc values.
  [[nodiscard]] std::error_condition default_error_condition(int ev) const noexcept override {
    return {ev, std::generic_category()};
  }
};

}  // namespace

// Categories compare by address, so every caller must get this one instance.
const std::error_category& os_category() noexcept {
  static const OsCategory category;
  return category;
}

std::system_error os_error(int errno_value, const std::string& what) {
  return {std::error_code(errno_value, os_category()), what};
}

}  // namespace trov
