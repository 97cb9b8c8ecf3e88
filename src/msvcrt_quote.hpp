// Quoting one argument of a Windows command line by the MSVCRT rules
// (CommandLineToArgvW's), for the UTF-16 line a process is started with
// and for the UTF-8 of a batch file alike: only ASCII characters matter.
#pragma once

#include <string>
#include <string_view>

namespace trov::detail {

// Appends `arg` so that the MSVCRT rules read it back unchanged: quoted when
// empty, holding white space or a quote, or when `force`; inside quotes a run
// of backslashes is doubled before a quote (then escaped) and at the end (so
// the closing quote stays one), and kept as it is elsewhere.
template <class Char>
void append_msvcrt_argument(std::basic_string<Char>& line, std::basic_string_view<Char> arg, bool force = false) {
  constexpr Char kQuote = static_cast<Char>('"');
  constexpr Char kBackslash = static_cast<Char>('\\');
  constexpr Char kBlanks[] = {' ', '\t', '\n', '\v', '"', 0};
  if (!force && !arg.empty() && arg.find_first_of(kBlanks) == std::basic_string_view<Char>::npos) {
    line += arg;
    return;
  }
  line += kQuote;
  std::size_t backslashes = 0;
  for (const Char c : arg) {
    if (c == kBackslash) {
      ++backslashes;
      continue;
    }
    line.append(c == kQuote ? backslashes * 2 + 1 : backslashes, kBackslash);
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, kBackslash);
  line += kQuote;
}

}  // namespace trov::detail
