// The console on Windows: what the runner's report is written to.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform.hpp"

namespace trov::platform {
namespace {

HANDLE handle_of(int fd) noexcept {
  switch (fd) {
    case 0: return ::GetStdHandle(STD_INPUT_HANDLE);
    case 1: return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case 2: return ::GetStdHandle(STD_ERROR_HANDLE);
    // The C runtime hands its handles out as integers.
    default: return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));  // NOLINT(performance-no-int-to-ptr)
  }
}

}  // namespace

bool is_terminal(int fd) noexcept {
  DWORD mode = 0;
  const HANDLE handle = handle_of(fd);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

bool prepare_report_streams() noexcept {
  // Text mode would turn each LF of the report into CR LF.
  static_cast<void>(std::fflush(stdout));
  static_cast<void>(std::fflush(stderr));
  static_cast<void>(::_setmode(::_fileno(stdout), _O_BINARY));
  static_cast<void>(::_setmode(::_fileno(stderr), _O_BINARY));
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || ::GetConsoleMode(out, &mode) == 0) return false;
  // Colour is written as escape sequences, which a console shows only with
  // virtual-terminal processing; one that refuses it gets no colour.
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace trov::platform
