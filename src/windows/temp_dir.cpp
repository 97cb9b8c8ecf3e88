// Temporary directories on Windows: created under the system's temporary
// directory, private to the user by their access list, marked in use by a
// handle that shares nothing, removed without ever following a junction or
// symbolic link out of them, and swept when an ended process left them.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <string_view>
#include <vector>

#include "platform.hpp"
#include "trov/error.hpp"
#include "windows/handle.hpp"
#include "windows/text.hpp"

namespace trov::platform {
namespace {

using GetTempPath2WFunction = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W (Windows 11, Server 2022) gives SYSTEM processes a directory
// of their own and is otherwise GetTempPathW: TMP, then TEMP, USERPROFILE and
// the Windows directory. Older systems and Wine lack it.
GetTempPath2WFunction get_temp_path2() noexcept {
  static const GetTempPath2WFunction function = [] {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel != nullptr ? ::GetProcAddress(kernel, "GetTempPath2W") : nullptr;
    // Through void(*)(), the one cast between function types that is not a warning.
    return reinterpret_cast<GetTempPath2WFunction>(reinterpret_cast<void (*)()>(found));
  }();
  return function;
}

// "C:\Temp\" -> "C:\Temp"; a root keeps its separator.
void strip_separators(std::wstring& path) {
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/') && path[path.size() - 2] != L':') {
    path.pop_back();
  }
}

std::wstring full_path(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);
  }
}

bool same_path(std::wstring a, std::wstring b) {
  strip_separators(a);
  strip_separators(b);
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The variable GetTempPath read `base` from: the first of TMP, TEMP and
// USERPROFILE that is set, when it names `base`; empty otherwise (the
// Windows directory, or SYSTEM's own directory under GetTempPath2W).
std::string variable_of(const std::filesystem::path& base) {
  for (const char* variable : {"TMP", "TEMP", "USERPROFILE"}) {
    const std::optional<std::string> value = get_env(variable);
    if (!value || value->empty()) continue;
    const std::optional<std::wstring> wide = try_wide(*value);
    return wide && same_path(full_path(*wide), base.native()) ? variable : "";
  }
  return {};
}

// A security descriptor whose access list grants the current user everything
// and no one else anything, inherited by all below and nothing from above.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    HANDLE raw = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw) == 0) fail("cannot read this process's user");
    const Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (::GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size) == 0) {
      fail("cannot read this process's user");
    }
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
    acl_.resize(acl_size);
    auto* const acl = reinterpret_cast<PACL>(acl_.data());
    if (::InitializeAcl(acl, acl_size, ACL_REVISION) == 0 ||
        ::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid) ==
            0 ||
        ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) == 0 ||
        ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) == 0 ||
        ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED) == 0) {
      fail("cannot build an access list for a private directory");
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  ~PrivateSecurity() = default;

  SECURITY_ATTRIBUTES* attributes() noexcept { return &attributes_; }

 private:
  [[noreturn]] static void fail(const char* what) { throw windows_error(::GetLastError(), what); }

  std::vector<unsigned char> user_;  // TOKEN_USER; new[] aligns it for the structure
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// A name no other caller is likely to pick: random, with a counter beside
// it so that two calls in one process never draw the same.
std::wstring unique_suffix() {
  static std::atomic<std::uint32_t> counter{0};
  static constexpr wchar_t kDigits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  std::mt19937_64 random((std::uint64_t{device()} << 32U) ^ device() ^ ::GetCurrentProcessId() ^
                         static_cast<std::uint64_t>(now.QuadPart) ^ (std::uint64_t{counter++} * 7919U));
  std::wstring suffix;
  for (int i = 0; i < 10; ++i) suffix += kDigits[random() % 36];
  return suffix;
}

// The \\?\ form of an absolute path, which lifts the 260-character limit: a
// tool may leave a tree deeper than that.
std::wstring long_form(const std::wstring& path) {
  std::wstring full = full_path(path);
  if (full.starts_with(L"\\\\?\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':') return L"\\\\?\\" + full;
  return full;
}

void remove_entry(const std::wstring& path, DWORD listed_attributes, DWORD& error) noexcept;

void note(DWORD& error, DWORD value) noexcept {
  if (error == 0) error = value;
}

struct Entry {
  std::wstring name;
  DWORD attributes;
};

// The entries of the open directory `dir`, read through the handle itself:
// what is listed is the very directory that was opened.
std::vector<Entry> entries_of(HANDLE dir) {
  std::vector<Entry> entries;
  alignas(FILE_ID_BOTH_DIR_INFO) unsigned char buffer[16 * 1024];
  for (FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;
       ::GetFileInformationByHandleEx(dir, what, buffer, sizeof buffer) != 0; what = FileIdBothDirectoryInfo) {
    for (std::size_t offset = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") entries.push_back({std::wstring(name), info->FileAttributes});
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
  return entries;
}

// Removes `path`: a junction or symbolic link itself (never what it points
// at), a file, or a directory with everything below it. Read-only entries
// lose the attribute first. Each entry is opened without following a link
// and without sharing deletion, so it cannot be swapped for a link or moved
// while it is emptied; a directory is listed through that same handle.
// `error` keeps the first failure's code.
void remove_entry(const std::wstring& path, DWORD listed_attributes, DWORD& error) noexcept {
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  constexpr DWORD kAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  Handle entry(::CreateFileW(path.c_str(), kAccess | FILE_LIST_DIRECTORY, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr));
  // A file the user may delete but not read still goes.
  if (!entry.valid()) entry = Handle(::CreateFileW(path.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr));
  if (!entry.valid()) {
    if (::GetLastError() != ERROR_FILE_NOT_FOUND && ::GetLastError() != ERROR_PATH_NOT_FOUND) note(error, ::GetLastError());
    return;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(entry.get(), &info) == 0) {
    note(error, ::GetLastError());
    return;
  }
  // Windows always gives a handle's attributes; Wine gives none for a
  // directory opened this way, so the listing speaks for it. A link by
  // either word is a link: Wine shows a Unix symbolic link as one only in
  // the listing.
  const DWORD attributes = (info.dwFileAttributes != 0 ? info.dwFileAttributes : listed_attributes) |
                           (listed_attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    try {
      for (const Entry& child : entries_of(entry.get())) remove_entry(path + L"\\" + child.name, child.attributes, error);
    } catch (...) {
      // Out of memory: what is left stays.
      note(error, ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO basic{};  // zero times: left as they are
    constexpr DWORD kFixed = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                             FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SPARSE_FILE;
    const DWORD kept = attributes & ~kFixed;
    basic.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  // Deleted when the handle closes.
  if (::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition, sizeof disposition) == 0) {
    note(error, ::GetLastError());
  }
}

}  // namespace

TempBase temp_base() {
  const GetTempPath2WFunction get2 = get_temp_path2();
  std::wstring path(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD n = get2 != nullptr ? get2(static_cast<DWORD>(path.size()), path.data())
                                    : ::GetTempPathW(static_cast<DWORD>(path.size()), path.data());
    if (n == 0) throw windows_error(::GetLastError(), "cannot find the temporary directory");
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n);
  }
  strip_separators(path);
  std::filesystem::path base = std::filesystem::absolute(std::filesystem::path(path));
  std::string variable = variable_of(base);
  return {std::move(base), std::move(variable)};
}

std::filesystem::path make_unique_dir(const std::filesystem::path& base, std::string_view prefix) {
  // The directory tried and the variable that named it, as POSIX has it.
  const auto what = [&] {
    const std::string variable = variable_of(base);
    return "cannot create a temporary directory in " + path_text(base) +
           (variable.empty() ? " (the default)" : " (from " + variable + ")");
  };
  const std::optional<std::wstring> wide_prefix = try_wide(prefix);
  if (!wide_prefix) throw windows_error(ERROR_NO_UNICODE_TRANSLATION, what() + ": the prefix is not UTF-8");
  PrivateSecurity security;
  DWORD err = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < 100 && err == ERROR_ALREADY_EXISTS; ++attempt) {
    std::filesystem::path path = base / (*wide_prefix + unique_suffix());
    if (::CreateDirectoryW(path.c_str(), security.attributes()) != 0) return path;
    err = ::GetLastError();
  }
  throw windows_error(err, what());
}

std::error_code remove_tree(const std::filesystem::path& path) noexcept {
  try {
    const std::wstring target = long_form(path.native());
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return {};
    DWORD error = 0;
    remove_entry(target, attributes, error);
    if (::GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
    return {static_cast<int>(error != 0 ? error : ERROR_DIR_NOT_EMPTY), windows_category()};
  } catch (...) {
    // Out of memory for the path: the tree stays.
    return {ERROR_NOT_ENOUGH_MEMORY, windows_category()};
  }
}

namespace {

constexpr std::wstring_view kMarkSuffix = L".lock";
// What a mark holds, so that a sweep never takes a file of that name that
// something else made for a mark.
constexpr std::string_view kMarkText = "trov: the directories of this name and a dash are in use while this file is open\n";
constexpr std::wstring_view kSuffixAlphabet = L"0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kSuffixLength = 6;

}  // namespace

RunMark make_run_mark(const std::filesystem::path& base, std::string_view prefix) noexcept {
  try {
    const std::optional<std::wstring> wide_prefix = try_wide(prefix);
    if (!wide_prefix) return {-1, std::string(prefix), {}, 0};
    PrivateSecurity security;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::wstring name = *wide_prefix + unique_suffix().substr(0, kSuffixLength);
      const std::filesystem::path file = base / (name + std::wstring(kMarkSuffix));
      // Made and held in one call, sharing nothing, and never over another
      // run's: a sweep cannot open it while this process lives, and the
      // system closes it when the process ends.
      Handle mark(::CreateFileW(long_form(file.native()).c_str(), GENERIC_WRITE | DELETE, 0, security.attributes(),
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!mark.valid()) {
        if (::GetLastError() == ERROR_FILE_EXISTS) continue;
        return {-1, std::string(prefix), {}, 0};
      }
      DWORD written = 0;
      if (::WriteFile(mark.get(), kMarkText.data(), static_cast<DWORD>(kMarkText.size()), &written, nullptr) == 0 ||
          written != kMarkText.size()) {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        ::SetFileInformationByHandle(mark.get(), FileDispositionInfo, &disposition, sizeof disposition);
        return {-1, std::string(prefix), {}, 0};
      }
      return {reinterpret_cast<std::intptr_t>(mark.release()), path_text(std::filesystem::path(name)) + "-", file, 0};
    }
  } catch (...) {
    // Out of memory for the names: no mark.
  }
  return {-1, std::string(prefix), {}, 0};
}

std::filesystem::path make_marked_dir(RunMark& mark, const std::filesystem::path& base, std::string_view /*prefix*/) {
  // The sweep finds a run's directories by the stem of their names.
  return make_unique_dir(base, mark.stem);
}

std::error_code end_run_mark(const RunMark& mark, bool remove) noexcept {
  if (mark.handle < 0) {
    // Fails while a sweep holds it, as it shares nothing: that sweep
    // removes it.
    if (remove && !mark.file.empty()) ::DeleteFileW(mark.file.c_str());
    return {};
  }
  const Handle held(reinterpret_cast<HANDLE>(mark.handle));  // NOLINT(performance-no-int-to-ptr): a handle kept as a number
  if (!remove) return {};
  // Through the handle itself, which the mark was opened with DELETE for:
  // no sweep can take the file in between.
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(held.get(), FileDispositionInfo, &disposition, sizeof disposition) == 0) {
    return {static_cast<int>(::GetLastError()), code_category()};
  }
  return {};
}

namespace {

// Whether `name` is `prefix`, a unique suffix and the mark's ending.
bool names_a_mark(std::wstring_view name, std::wstring_view prefix) {
  if (name.size() != prefix.size() + kSuffixLength + kMarkSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kMarkSuffix)) {
    return false;
  }
  return name.substr(prefix.size(), kSuffixLength).find_first_not_of(kSuffixAlphabet) == std::wstring_view::npos;
}

}  // namespace

void sweep_abandoned(const std::filesystem::path& base, std::string_view prefix,
                     const std::function<void(const std::filesystem::path&, const std::error_code&)>& left) noexcept {
  try {
    const std::optional<std::wstring> wide_prefix = try_wide(prefix);
    if (!wide_prefix) return;
    const std::wstring in_dir = long_form(base.native()) + L"\\";
    std::vector<std::wstring> marks;
    std::vector<std::pair<std::wstring, DWORD>> names;
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((in_dir + *wide_prefix + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && names_a_mark(found.cFileName, *wide_prefix)) {
        marks.emplace_back(found.cFileName);
      } else {
        names.emplace_back(found.cFileName, found.dwFileAttributes);
      }
    } while (::FindNextFileW(search, &found) != 0);
    ::FindClose(search);
    const std::wstring kept_suffix(kKeptSuffix.begin(), kKeptSuffix.end());
    for (const std::wstring& mark : marks) {
      // Sharing nothing: opened only when no process holds it. The mark is
      // private to the user who made it, so another's cannot be opened.
      const Handle held(::CreateFileW((in_dir + mark).c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!held.valid()) continue;
      char text[kMarkText.size() + 1];
      DWORD got = 0;
      if (::ReadFile(held.get(), text, sizeof text, &got, nullptr) == 0 || std::string_view(text, got) != kMarkText) {
        continue;
      }
      const std::wstring stem = mark.substr(0, mark.size() - kMarkSuffix.size()) + L"-";
      bool all_gone = true;
      for (const auto& [name, attributes] : names) {
        // Only directories of the stem, never a junction or link in their
        // place, never a kept one.
        if (!name.starts_with(stem) || name.ends_with(kept_suffix)) continue;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
        std::wstring kept = in_dir;
        kept.append(name).append(kept_suffix);
        if (::GetFileAttributesW(kept.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        const std::filesystem::path home = base / name;
        if (const std::error_code error = remove_tree(home)) {
          left(home, error);
          all_gone = false;
        }
      }
      if (!all_gone) continue;
      FILE_DISPOSITION_INFO disposition{};
      disposition.DeleteFile = TRUE;
      ::SetFileInformationByHandle(held.get(), FileDispositionInfo, &disposition, sizeof disposition);
    }
  } catch (...) {
    // Out of memory: what is not swept now is swept by a later run.
  }
}

}  // namespace trov::platform
