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

#ifdef _WIN32
// The category of Windows error codes (GetLastError); its messages carry the
// system's description and the code, as in "The system cannot find the file
// specified. (os error 2)". Its codes compare equal to the std::errc values
// they stand for.
[[nodiscard]] const std::error_category& windows_category() noexcept;

// Makes the error for Windows error `code`, with `what` naming what failed.
[[nodiscard]] std::system_error windows_error(unsigned long code, const std::string& what);
#endif

}  // namespace trov
