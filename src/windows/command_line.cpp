// Quoting arguments for a Windows command line, and reading this process's.
#include "windows/command_line.hpp"

#include <windows.h>
#include <shellapi.h>

#include "msvcrt_quote.hpp"
#include "platform.hpp"
#include "trov/env.hpp"
#include "trov/error.hpp"
#include "windows/text.hpp"

namespace trov::platform {

std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  const std::string what = "cannot start " + program;
  // argv[0] is read by a rule of its own (up to the next quote, no escapes),
  // and a path holds no quote: quoting it whole is exact.
  std::wstring line = L"\"" + to_wide(program, what) + L"\"";
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      throw windows_error(ERROR_INVALID_PARAMETER, what + ": the argument " + debug_quote(arg) + " holds a NUL");
    }
    line += L' ';
    const std::wstring wide = to_wide(arg, what + ": an argument");
    detail::append_msvcrt_argument(line, std::wstring_view(wide));
  }
  return line;
}

std::vector<std::string> arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  try {
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(from_wide(wide[i]));
  } catch (...) {
    ::LocalFree(wide);
    throw;
  }
  ::LocalFree(wide);
  return args;
}

}  // namespace trov::platform
