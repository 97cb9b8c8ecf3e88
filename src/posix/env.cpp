// The process environment on POSIX systems.
#include <cerrno>
#include <cstdlib>

#include "platform.hpp"
#include "posix/config.hpp"

#if TROV_HAVE_NSGETENVIRON
#include <crt_externs.h>
#else
extern "C" char** environ;  // NOLINT(readability-redundant-declaration)
#endif

namespace trov::platform {
namespace {

// A library on macOS cannot link against environ; it asks for it instead.
char** process_environment() noexcept {
#if TROV_HAVE_NSGETENVIRON
  return *::_NSGetEnviron();
#else
  return environ;
#endif
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int set_env(const std::string& name, const std::string& value) noexcept {
  // setenv cannot carry a NUL; it would silently cut the value.
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return EINVAL;
  return ::setenv(name.c_str(), value.c_str(), 1) == 0 ? 0 : errno;  // NOLINT(concurrency-mt-unsafe)
}

int unset_env(const std::string& name) noexcept {
  if (name.find('\0') != std::string::npos) return EINVAL;
  return ::unsetenv(name.c_str()) == 0 ? 0 : errno;  // NOLINT(concurrency-mt-unsafe)
}

std::vector<std::string_view> environment_entries() {
  std::vector<std::string_view> entries;
  for (char** entry = process_environment(); entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace trov::platform
