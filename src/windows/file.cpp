// Whole-file writes on Windows, opened by their UTF-16 path.
#include <windows.h>

#include "platform.hpp"
#include "trov/error.hpp"
#include "windows/handle.hpp"

namespace trov::platform {

// Closes the handle by hand at the end so that a failed close reaches the caller; the destructor
// of `file` would ignore it. An existing file is emptied on opening, so a failure midway leaves it
// incomplete.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw windows_error(::GetLastError(), "cannot create " + path_text(path));
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so larger views go out in pieces of at most 1 GiB: 2.5 GiB
    // becomes 1, 1 and 0.5 when each call writes all it is given.
    const DWORD chunk = bytes.size() > (DWORD{1} << 30U) ? (DWORD{1} << 30U) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr) == 0) {
      throw windows_error(::GetLastError(), "cannot write " + path_text(path));
    }
    // Advances by what was actually written, so a short write resumes at the next byte.
    bytes.remove_prefix(written);
  }
  if (::CloseHandle(file.get()) == 0) {
    const DWORD err = ::GetLastError();
    // Gives up the handle although closing failed, or the destructor would close it a second time
    // as the exception unwinds.
    static_cast<void>(file.release());
    throw windows_error(err, "cannot write " + path_text(path));
  }
  static_cast<void>(file.release());
}

namespace {

HANDLE raw(FileHandle handle) noexcept { return reinterpret_cast<HANDLE>(handle); }  // NOLINT(performance-no-int-to-ptr)

}  // namespace

// Any number but 0 and 1 selects standard error. The process may have no such stream, which
// write_all checks for.
FileHandle standard_stream(int which) noexcept {
  const DWORD id = which == 0 ? STD_INPUT_HANDLE : which == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  return reinterpret_cast<FileHandle>(::GetStdHandle(id));
}

// Handles are not numbers a new one could take: nothing to fill.
void occupy_standard_streams() noexcept {}

// The caller owns the bare handle returned and must end it once, with close_file to learn of a
// failed close or discard_file to ignore one.
FileHandle create_file(const std::filesystem::path& path, const std::string& what) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw windows_error(::GetLastError(), what);
  return reinterpret_cast<FileHandle>(file);
}

void write_all(FileHandle handle, std::string_view bytes, const std::string& what, const StopToken& /*stop*/) {
  const HANDLE h = raw(handle);
  // No standard stream at all (a GUI parent): the report goes nowhere.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (DWORD{1} << 30U) ? (DWORD{1} << 30U) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (::WriteFile(h, bytes.data(), chunk, &written, nullptr) == 0) throw windows_error(::GetLastError(), what);
    bytes.remove_prefix(written);
  }
}

void close_file(FileHandle handle, const std::string& what) {
  if (::CloseHandle(raw(handle)) == 0) throw windows_error(::GetLastError(), what);
}

void discard_file(FileHandle handle) noexcept { ::CloseHandle(raw(handle)); }

}  // namespace trov::platform
