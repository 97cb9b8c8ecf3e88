// A plain line splitter used as an oracle by the tests and the fuzzers: one
// pass, byte by byte, collecting views into the text.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace trov_ref {

inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    std::size_t end = i;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace trov_ref
