// A deliberately plain UTF-8 decoder used as an oracle by the tests and the
// fuzzers. It is written straight from the Unicode table of well-formed byte
// sequences, one row per entry, and walks the input one byte at a time, so it
// shares neither structure nor fast paths with the library's decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trov_ref {

struct ByteRange {
  unsigned char lo;
  unsigned char hi;
};

// One row of the table: the allowed range of each byte of the sequence.
struct Row {
  int length;
  ByteRange bytes[4];
};

inline constexpr Row kWellFormed[] = {
    {1, {{0x00, 0x7F}, {0, 0}, {0, 0}, {0, 0}}},
    {2, {{0xC2, 0xDF}, {0x80, 0xBF}, {0, 0}, {0, 0}}},
    {3, {{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}, {0, 0}}},
    {3, {{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}, {0, 0}}},
    {3, {{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}, {0, 0}}},
    {3, {{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}, {0, 0}}},
    {4, {{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}},
};

inline bool in_range(unsigned char c, ByteRange r) { return c >= r.lo && c <= r.hi; }

// How many bytes at `pos` match a row of the table, and whether that match is
// a whole sequence. With no row for the lead byte, matched is 0.
struct Match {
  std::size_t matched = 0;
  bool complete = false;
};

inline Match match_at(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  for (const Row& row : kWellFormed) {
    if (!in_range(lead, row.bytes[0])) continue;
    Match m;
    m.matched = 1;
    while (static_cast<int>(m.matched) < row.length && pos + m.matched < s.size() &&
           in_range(static_cast<unsigned char>(s[pos + m.matched]), row.bytes[m.matched])) {
      ++m.matched;
    }
    m.complete = static_cast<int>(m.matched) == row.length;
    return m;
  }
  return {};
}

// Length of the longest well-formed prefix.
inline std::size_t valid_prefix(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Match m = match_at(s, pos);
    if (!m.complete) break;
    pos += m.matched;
  }
  return pos;
}

// Well-formed sequences are copied; each maximal subpart of an ill-formed
// one (the bytes that still matched a row, or the single byte no row starts
// with) becomes one U+FFFD.
inline std::string decode_lossy(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Match m = match_at(s, pos);
    if (m.complete) {
      out.append(s.substr(pos, m.matched));
      pos += m.matched;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += m.matched == 0 ? 1 : m.matched;
    }
  }
  return out;
}

}  // namespace trov_ref
