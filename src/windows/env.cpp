// The process environment on Windows: the UTF-16 block of the process (what
// GetEnvironmentVariableW reads and a child inherits), not the C runtime's
// narrow copy, which lags behind it and cannot hold every value.
#include "windows/env.hpp"

#include <windows.h>

#include <cstdint>
#include <new>

#include "platform.hpp"
#include "windows/text.hpp"

namespace trov::platform {
namespace {

// A name the system can hold: not empty, no NUL, no '=' but at its start.
bool valid_name(std::string_view name) noexcept {
  return !name.empty() && name.find('\0') == std::string_view::npos && name.find('=', 1) == std::string_view::npos;
}

bool is_ascii(std::string_view text) noexcept {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80U) return false;
  }
  return true;
}

char upper_ascii(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  if (!valid_name(name)) return std::nullopt;
  const std::optional<std::wstring> wide_name = try_wide(name);
  if (!wide_name) return std::nullopt;
  std::wstring value(128, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "absent" and "empty"; only the error tells them apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return from_wide(value);
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was short
  }
}

int set_env(const std::string& name, const std::string& value) noexcept {
  if (!valid_name(name) || value.find('\0') != std::string::npos) return ERROR_INVALID_PARAMETER;
  try {
    const std::optional<std::wstring> wide_name = try_wide(name);
    const std::optional<std::wstring> wide_value = try_wide(value);
    if (!wide_name || !wide_value) return ERROR_NO_UNICODE_TRANSLATION;
    if (::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str()) == 0) {
      return static_cast<int>(::GetLastError());
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

int unset_env(const std::string& name) noexcept {
  if (!valid_name(name)) return ERROR_INVALID_PARAMETER;
  try {
    const std::optional<std::wstring> wide_name = try_wide(name);
    if (!wide_name) return ERROR_NO_UNICODE_TRANSLATION;
    if (::SetEnvironmentVariableW(wide_name->c_str(), nullptr) == 0) {
      const DWORD err = ::GetLastError();
      // Removing what is not there leaves it not there.
      return err == ERROR_ENVVAR_NOT_FOUND ? 0 : static_cast<int>(err);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

std::vector<std::string> environment_block() {
  std::vector<std::string> entries;
  wchar_t* const block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  try {
    for (const wchar_t* entry = block; *entry != L'\0';) {
      const std::wstring_view text(entry);
      entries.push_back(from_wide(text));
      entry += text.size() + 1;
    }
  } catch (...) {
    ::FreeEnvironmentStringsW(block);
    throw;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

std::size_t env_name_end(std::string_view entry) noexcept {
  // "=C:=C:\work": a leading '=' belongs to the name.
  return entry.empty() ? std::string_view::npos : entry.find('=', 1);
}

int compare_env_names(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) {
    // What the system's comparison does with ASCII, without converting.
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(upper_ascii(a[i]));
      const auto y = static_cast<unsigned char>(upper_ascii(b[i]));
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
  }
  const std::optional<std::wstring> wa = try_wide(a);
  const std::optional<std::wstring> wb = try_wide(b);
  // A name that is not text cannot be set; any fixed order serves for it.
  if (!wa || !wb) return a.compare(b);
  // The uppercase table the environment itself compares names with.
  const int order = ::CompareStringOrdinal(wa->data(), static_cast<int>(wa->size()), wb->data(),
                                           static_cast<int>(wb->size()), TRUE);
  return order == CSTR_LESS_THAN ? -1 : order == CSTR_EQUAL ? 0 : 1;
}

const std::error_category& code_category() noexcept { return windows_category(); }

}  // namespace trov::platform
