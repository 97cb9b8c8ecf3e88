// Windows error codes as std::system_error, in the form the POSIX category
// uses: the system's description, then "(os error N)".
#include <windows.h>

#include <string>

#include "trov/error.hpp"
#include "windows/text.hpp"

namespace trov {
namespace {

// The standard condition a Windows error stands for, so that callers can
// compare with std::errc on every system.
std::errc condition_of(DWORD code, bool& known) noexcept {
  // Only the default case clears this. The flag is needed because the empty std::errc returned
  // there is not a named condition a caller could test for.
  known = true;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND:
      return std::errc::no_such_file_or_directory;
    // Sharing and lock violations mean that another handle has the file open or locked, so a
    // caller that tests for permission_denied also catches a file in use.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANNOT_MAKE:
    case ERROR_PRIVILEGE_NOT_HELD:
      return std::errc::permission_denied;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::errc::not_enough_memory;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_HANDLE:
    case ERROR_ENVVAR_NOT_FOUND:
      return std::errc::invalid_argument;
    // set_env and unset_env return this code when a name or value does not convert to UTF-16.
    case ERROR_NO_UNICODE_TRANSLATION:
      return std::errc::illegal_byte_sequence;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::errc::file_exists;
    case ERROR_DIR_NOT_EMPTY:
      return std::errc::directory_not_empty;
    case ERROR_DIRECTORY:
      return std::errc::not_a_directory;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return std::errc::broken_pipe;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return std::errc::executable_format_error;
    case ERROR_FILENAME_EXCED_RANGE:
      return std::errc::filename_too_long;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::errc::no_space_on_device;
    case ERROR_NOT_SUPPORTED:
      return std::errc::not_supported;
    case ERROR_BUSY:
      return std::errc::device_or_resource_busy;
    case ERROR_TOO_MANY_OPEN_FILES:
      return std::errc::too_many_files_open;
    case ERROR_NOT_SAME_DEVICE:
      return std::errc::cross_device_link;
    case ERROR_OPERATION_ABORTED:
      return std::errc::operation_canceled;
    // Waits report a timeout with a code of their own, so both must be listed.
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return std::errc::timed_out;
    default:
      known = false;
      return {};
  }
}

class WindowsCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "windows"; }

  [[nodiscard]] std::string message(int ev) const override {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer argument, hence the cast and the LocalFree below. IGNORE_INSERTS is needed because
    // some system texts hold placeholders such as %1 and no arguments are passed for them.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(ev), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // On failure the length is zero and the pointer still null, which gives an empty description
    // and then "Unknown error".
    std::wstring description(text != nullptr ? text : L"", length);
    if (text != nullptr) ::LocalFree(text);
    // The system's texts end with a line break, some with a space before it.
    while (!description.empty() && (description.back() == L'\n' || description.back() == L'\r' ||
                                     description.back() == L' ')) {
      // For code 5 in English, "Access is denied." and its line break end up as "Access is denied.
      // (os error 5)".
      description.pop_back();
    }
    if (description.empty()) description = L"Unknown error";
    return platform::from_wide(description) + " (os error " + std::to_string(ev) + ")";
  }

  // Comparing an error_code with a std::errc value goes through here: ERROR_SHARING_VIOLATION
  // equals std::errc::permission_denied. A code without a mapping stays a condition of this
  // category and so matches no std::errc.
  [[nodiscard]] std::error_condition default_error_condition(int ev) const noexcept override {
    bool known = false;
    const std::errc condition = condition_of(static_cast<DWORD>(ev), known);
    if (known) return std::make_error_condition(condition);
    return {ev, *this};
  }
};

}  // namespace

const std::error_category& windows_category() noexcept {
  // Categories compare by address, so there must be a single instance; a second one would make
  // equal codes compare unequal.
  static const WindowsCategory category;
  return category;
}

// The code is a parameter and not read from GetLastError here, so a caller must fetch it before
// any call that could change it, including those that build the text.
std::system_error windows_error(unsigned long code, const std::string& what) {
  return {std::error_code(static_cast<int>(code), windows_category()), what};
}

}  // namespace trov
