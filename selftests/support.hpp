// What the tests need of the system beside the library under test: set a
// variable behind the library's back, count open handles, find children
// left behind, tell Wine from Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "descriptors.hpp"
#endif

#include "emulated.hpp"
#include "sanitizers.hpp"

namespace support {

#ifdef _WIN32
// The variable the system's temporary directory is read from first.
inline constexpr const char* kTempVariable = "TMP";

inline std::wstring wide(const std::string& utf8) {
  std::wstring out(utf8.size(), L'\0');
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                                      static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string narrow(const std::wstring& units) {
  std::string out(units.size() * 3, '\0');
  out.resize(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, units.data(), static_cast<int>(units.size()),
                                                            out.data(), static_cast<int>(out.size()), nullptr, nullptr)));
  return out;
}

// Sets (or, for nullptr, removes) a variable without the library.
inline void raw_set(const char* name, const char* value) {
  ::SetEnvironmentVariableW(wide(name).c_str(), value == nullptr ? nullptr : wide(value).c_str());
}

// The handles open in this process: every value the system takes as one.
inline std::size_t open_handles() {
  std::size_t count = 0;
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0) ++count;
  }
  return count;
}

// Whether a process this one started is still running.
inline bool child_left() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more != 0 && !found; more = ::Process32NextW(snapshot, &entry)) {
    found = entry.th32ParentProcessID == ::GetCurrentProcessId();
  }
  ::CloseHandle(snapshot);
  return found;
}

// Whether this is Wine, whose Windows differs from Windows in places.
inline bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
inline constexpr const char* kTempVariable = "TMPDIR";

inline void raw_set(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

inline std::size_t open_handles() {
  const std::optional<std::vector<int>> open = descriptors::open_descriptors();
  if (!open) throw std::system_error(errno, std::generic_category(), "poll, to count the open descriptors");
  return open->size();
}

inline bool child_left() {
  int status = 0;
  return !(::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD);
}

inline bool under_wine() { return false; }
#endif

// Whether `message` tells of a start Wine lost: now and then CreateProcessW
// fails there with ERROR_INTERNAL_ERROR (1359) before any of the program ran.
// A soak of a thousand starts meets it often enough to fail for it, and such
// a start says nothing of what a soak looks for, so a soak runs it again, a
// few times at most (kLostStartsTolerated); what it leaves is still checked.
inline bool wine_lost_a_start(std::string_view message) {
  return under_wine() && message.find("(os error 1359)") != std::string_view::npos;
}
inline constexpr int kLostStartsTolerated = 10;

// How long a soak may go on: it stops after its rounds or this, whichever
// comes first, so that a slow machine stays well inside the test's time
// limit. Under a sanitizer or Wine each round costs many times as much (a
// tool run under ASan, a process start under Wine), and what a soak is there
// to find (a leak, a race, a handle left open) shows in the first rounds:
// there a soak runs a fifth of its rounds within a quarter of the time.
// Native builds, on Windows too, keep the full count. Under qemu-user, whose
// fork from a threaded program now and then deadlocks in the emulator
// itself, a soak keeps to a few seconds, so that few of its tries meet that.
inline bool soak_is_short() { return selftest::kSanitized || under_wine(); }
inline std::chrono::seconds soak_budget() {
  if (selftest::kEmulated) return std::chrono::seconds{10};
  return std::chrono::seconds{soak_is_short() ? 15 : 60};
}
inline int soak_rounds(int full) { return soak_is_short() ? (full + 4) / 5 : full; }

}  // namespace support
