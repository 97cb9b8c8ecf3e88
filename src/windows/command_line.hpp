// Command lines on Windows: a process gets one UTF-16 string, which its C
// runtime splits into argv by the MSVCRT rules (CommandLineToArgvW's).
#pragma once

#include <string>
#include <vector>

namespace trov::platform {

// The command line that starts `program` with `args`: each argument quoted
// so that the MSVCRT rules give back exactly `args`. Throws
// std::system_error when an argument cannot be passed (NUL, not UTF-8).
[[nodiscard]] std::wstring command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace trov::platform
