// Operating-system errors reported as std::system_error.
#pragma once

#include <string>
#include <system_error>

namespace trov {

// The category of operating-system error numbers; its messages carry the
// system's description and the number, as in "No such file or directory (os error 2)".
[[nodiscard]] const std::error_category& os_category() noexcept;

// Makes the error for `errno_value`, with `what` naming what failed.
[[nodiscard]] std::system_error os_error(int errno_value, const std::string& what);

}  // namespace trov
