// UTF-16 and WTF-8, converted by hand: the system's converters
// (WideCharToMultiByte and back) replace unpaired surrogates.
#include "windows/text.hpp"

#include <windows.h>

#include <cstdint>
#include <filesystem>

#include "platform.hpp"
#include "trov/env.hpp"
#include "trov/error.hpp"

namespace trov::platform {
namespace {

bool is_high(std::uint32_t u) noexcept { return u >= 0xD800U && u <= 0xDBFFU; }
bool is_low(std::uint32_t u) noexcept { return u >= 0xDC00U && u <= 0xDFFFU; }

// Surrogates take the three-byte branch unchecked, so 0xD800 comes out as ED A0 80; this is what
// makes the output WTF-8. Callers must keep `c` at or below 0x10FFFF.
void put(std::string& out, std::uint32_t c) {
  if (c < 0x80U) {
    out += static_cast<char>(c);
  } else if (c < 0x800U) {
    out += static_cast<char>(0xC0U | (c >> 6U));
    out += static_cast<char>(0x80U | (c & 0x3FU));
  } else if (c < 0x10000U) {
    out += static_cast<char>(0xE0U | (c >> 12U));
    out += static_cast<char>(0x80U | ((c >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (c & 0x3FU));
  } else {
    out += static_cast<char>(0xF0U | (c >> 18U));
    out += static_cast<char>(0x80U | ((c >> 12U) & 0x3FU));
    out += static_cast<char>(0x80U | ((c >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (c & 0x3FU));
  }
}

// Decodes the WTF-8 sequence at `p`: the code point (surrogates allowed),
// or nullopt for an ill-formed sequence. Advances `p` past it.
std::optional<std::uint32_t> decode(const unsigned char*& p, const unsigned char* end) noexcept {
  // Reads a byte before any bounds check, so the caller must ensure `p != end`. On nullopt `p`
  // stays where it was.
  const unsigned char lead = *p;
  if (lead < 0x80U) {
    ++p;
    return lead;
  }
  int need = 0;
  std::uint32_t c = 0;
  std::uint32_t min = 0;
  // C0 and C1 are left out because they could only start overlong spellings of values below 0x80.
  if (lead >= 0xC2U && lead <= 0xDFU) {
    need = 1;
    c = lead & 0x1FU;
    min = 0x80U;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    need = 2;
    c = lead & 0x0FU;
    min = 0x800U;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    need = 3;
    c = lead & 0x07U;
    min = 0x10000U;
  } else {
    return std::nullopt;
  }
  // `end - p` counts the lead byte too, so a sequence needs `need + 1` bytes; this keeps `p[i]`
  // below in range.
  if (end - p <= need) return std::nullopt;
  for (int i = 1; i <= need; ++i) {
    const unsigned char b = p[i];
    if ((b & 0xC0U) != 0x80U) return std::nullopt;
    c = (c << 6U) | (b & 0x3FU);
  }
  // `min` rejects overlong forms: E0 80 80 decodes to 0, below 0x800. The upper bound catches F4
  // 90 80 80, which gives 0x110000.
  if (c < min || c > 0x10FFFFU) return std::nullopt;
  p += need + 1;
  return c;
}

}  // namespace

std::string from_wide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<std::uint32_t>(static_cast<std::uint16_t>(text[i]));
    if (u < 0x80U) {
      out += static_cast<char>(u);
      continue;
    }
    if (is_high(u) && i + 1 < text.size()) {
      const auto next = static_cast<std::uint32_t>(static_cast<std::uint16_t>(text[i + 1]));
      if (is_low(next)) {
        // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra `++i` consumes the
        // low half.
        put(out, 0x10000U + ((u - 0xD800U) << 10U) + (next - 0xDC00U));
        ++i;
        continue;
      }
    }
    // An unpaired surrogate also lands here. Only one unit is consumed, so a high surrogate
    // followed by another high one leaves the second free to pair with what comes next.
    put(out, u);
  }
  return out;
}

std::optional<std::wstring> try_wide(std::string_view text) {
  std::wstring out;
  // Enough for the whole result: each unit written uses up at least one input byte. Empty input
  // yields an empty string, not nullopt.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  bool after_high = false;  // the last unit written was an unpaired high surrogate
  while (p != end) {
    const std::optional<std::uint32_t> c = decode(p, end);
    if (!c) return std::nullopt;
    // A high and a low surrogate side by side are a pair that UTF-16 turns
    // into a four-byte sequence; as two sequences they would not round-trip.
    if (after_high && is_low(*c)) return std::nullopt;
    after_high = is_high(*c);
    if (*c >= 0x10000U) {
      // The inverse of the pairing in from_wide: 0x1F600 leaves 0xF600, whose top bits 0x3D give
      // D83D and low ten bits 0x200 give DE00.
      out += static_cast<wchar_t>(0xD800U + ((*c - 0x10000U) >> 10U));
      out += static_cast<wchar_t>(0xDC00U + ((*c - 0x10000U) & 0x3FFU));
    } else {
      out += static_cast<wchar_t>(*c);
    }
  }
  return out;
}

std::wstring to_wide(std::string_view text, const std::string& what) {
  std::optional<std::wstring> wide = try_wide(text);
  if (!wide) throw windows_error(ERROR_NO_UNICODE_TRANSLATION, what + ": " + debug_quote(text) + " is not UTF-8");
  return std::move(*wide);
}

// The native form is wide here, so a name with an unpaired surrogate survives the trip through
// text_path.
std::string path_text(const std::filesystem::path& path) { return from_wide(path.native()); }

std::filesystem::path text_path(std::string_view text) {
  return std::filesystem::path(to_wide(text, "cannot take a path from text"));
}

}  // namespace trov::platform
