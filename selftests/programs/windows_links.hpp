// Windows: junctions, made the way mklink /J makes them, for tests that put
// a link in a tool's way. Shared by the tests and the fake tool.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <string>
#include <vector>

namespace windows_links {

// Makes `link` a junction to the directory `target` (both absolute); false
// when the system makes none (Wine 8 refuses FSCTL_SET_REPARSE_POINT).
inline bool make_junction(const std::wstring& link, const std::wstring& target) {
  if (::CreateDirectoryW(link.c_str(), nullptr) == 0) return false;
  const HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ::RemoveDirectoryW(link.c_str());
    return false;
  }
  const std::wstring substitute = L"\\??\\" + target;
  struct Header {
    ULONG tag;
    USHORT data_length;
    USHORT reserved;
    USHORT substitute_offset;
    USHORT substitute_length;
    USHORT print_offset;
    USHORT print_length;
  };
  std::vector<unsigned char> buffer(sizeof(Header) + (substitute.size() + target.size() + 2) * sizeof(wchar_t));
  auto* header = reinterpret_cast<Header*>(buffer.data());
  header->tag = IO_REPARSE_TAG_MOUNT_POINT;
  header->substitute_offset = 0;
  header->substitute_length = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  header->print_offset = static_cast<USHORT>((substitute.size() + 1) * sizeof(wchar_t));
  header->print_length = static_cast<USHORT>(target.size() * sizeof(wchar_t));
  auto* names = reinterpret_cast<wchar_t*>(buffer.data() + sizeof(Header));
  std::copy(substitute.begin(), substitute.end(), names);
  std::copy(target.begin(), target.end(), names + substitute.size() + 1);
  header->data_length = static_cast<USHORT>(buffer.size() - 8);
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
  ::CloseHandle(h);
  if (ok == 0) ::RemoveDirectoryW(link.c_str());
  return ok != 0;
}

inline bool is_link(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether this system makes junctions: tried in `parent`, then undone.
inline bool makes_junctions(const std::wstring& parent) {
  const std::wstring link = parent + L"\\junction-check-" + std::to_wstring(::GetCurrentProcessId());
  const bool made = make_junction(link, parent) && is_link(link);
  ::RemoveDirectoryW(link.c_str());
  return made;
}

}  // namespace windows_links
