// Whether this build runs under a sanitizer, for the few checks whose
// limits a sanitizer runtime cannot live within.
#pragma once

#include <string>

namespace selftest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitized = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitized = false;
#endif

// `text` without the lines a sanitizer's runtime adds ("==4242==WARNING:
// ..."), as it does where there is no /proc to read.
inline std::string without_runtime_lines(const std::string& text) {
  if (!kSanitized) return text;
  std::string kept;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 2, "==") != 0) kept.append(text, at, end - at);
    at = end;
  }
  return kept;
}

}  // namespace selftest
