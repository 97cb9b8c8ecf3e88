// Whole-file writes on Windows, opened by their UTF-16 path.
#include <windows.h>

#include "platform.hpp"
#include "trov/error.hpp"
#include "windows/handle.hpp"

namespace trov::platform {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) throw windows_error(::GetLastError(), "cannot create " + path_text(path));
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (DWORD{1} << 30U) ? (DWORD{1} << 30U) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr) == 0) {
      throw windows_error(::GetLastError(), "cannot write " + path_text(path));
    }
    bytes.remove_prefix(written);
  }
  if (::CloseHandle(file.get()) == 0) {
    const DWORD err = ::GetLastError();
    static_cast<void>(file.release());
    throw windows_error(err, "cannot write " + path_text(path));
  }
  static_cast<void>(file.release());
}

}  // namespace trov::platform
