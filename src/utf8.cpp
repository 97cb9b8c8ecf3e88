#include "trov/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace trov {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0U) == 0x80U; }

// Length of the well-formed sequence starting at `p`, or, when it is
// ill-formed, the negated length of its maximal subpart (at least 1).
int sequence_at(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char lead = *p;
  if (lead < 0x80U) return 1;
  int need = 0;
  // Bounds of the second byte, which carry the overlong, surrogate and
  // above-U+10FFFF exclusions; later bytes are plain continuations.
  unsigned char lo = 0x80U;
  unsigned char hi = 0xBFU;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    need = 1;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    need = 2;
    if (lead == 0xE0U) lo = 0xA0U;
    if (lead == 0xEDU) hi = 0x9FU;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    need = 3;
    if (lead == 0xF0U) lo = 0x90U;
    if (lead == 0xF4U) hi = 0x8FU;
  } else {
    return -1;
  }
  int taken = 1;
  for (int i = 0; i < need; ++i) {
    const unsigned char* q = p + taken;
    if (q == end) return -taken;
    const bool ok = i == 0 ? (*q >= lo && *q <= hi) : is_continuation(*q);
    if (!ok) return -taken;
    ++taken;
  }
  return taken;
}

bool word_is_ascii(const unsigned char* p) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::size_t utf8_valid_prefix(std::string_view bytes) noexcept {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = begin + bytes.size();
  const auto* p = begin;
  while (p != end) {
    // Skip ASCII a block at a time: the common case for tool output.
    while (end - p >= 32 && word_is_ascii(p) && word_is_ascii(p + 8) &&
           word_is_ascii(p + 16) && word_is_ascii(p + 24)) {
      p += 32;
    }
    if (p == end) break;
    if (*p < 0x80U) {
      ++p;
      continue;
    }
    const int n = sequence_at(p, end);
    if (n < 0) break;
    p += n;
  }
  return static_cast<std::size_t>(p - begin);
}

ByteBuffer decode_utf8_lossy(ByteBuffer bytes) {
  const std::string_view in = bytes.view();
  std::size_t valid = utf8_valid_prefix(in);
  if (valid == in.size()) return bytes;

  ByteBuffer out;
  // Each bad byte grows to at most three; reserve for the common case of few.
  out.reserve(in.size() + in.size() / 8 + 16);
  const auto* const end = reinterpret_cast<const unsigned char*>(in.data()) + in.size();
  std::size_t pos = 0;
  while (pos < in.size()) {
    out.append(in.substr(pos, valid));
    pos += valid;
    if (pos == in.size()) break;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data()) + pos;
    const int n = sequence_at(p, end);
    // A well-formed sequence never stops the prefix scan, so n is negative.
    pos += static_cast<std::size_t>(-n);
    out.append(kReplacement);
    valid = utf8_valid_prefix(in.substr(pos));
  }
  return out;
}

}  // namespace trov
