// Whether this build's programs run here under an emulator (qemu-user for
// another architecture), for the few checks whose limits the emulator's own
// threads and reservations share.
#pragma once

#include <string>
#include <string_view>

namespace selftest {

#if defined(TROV_SELFTEST_EMULATED) && TROV_SELFTEST_EMULATED
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif

// `err` without the line qemu-user adds when a program it runs dies by a
// signal that dumps core ("qemu: uncaught target signal 3 (Quit) - core
// dumped"): the emulator's words, not the program's.
inline std::string without_emulator_notes(std::string_view err) {
  if (!kEmulated) return std::string(err);
  constexpr std::string_view kNote = "qemu: uncaught target signal ";
  std::string kept;
  while (!err.empty()) {
    const std::size_t end = err.find('\n');
    const std::string_view line = err.substr(0, end == std::string_view::npos ? err.size() : end + 1);
    if (!line.starts_with(kNote)) kept += line;
    err.remove_prefix(line.size());
  }
  return kept;
}

}  // namespace selftest
