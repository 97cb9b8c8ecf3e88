// Lossy UTF-8 decoding: one U+FFFD per maximal ill-formed subpart, well-formed
// input handed back untouched and uncopied.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trov/byte_buffer.hpp"
#include "trov/utf8.hpp"
#include "utf8_reference.hpp"

namespace utf8_test {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Bytes written as space-separated hex tokens; "?" stands for U+FFFD.
std::string hex(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'A' + 10; };
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '?') {
      out.append(kFffd);
      ++i;
    } else {
      out.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
      i += 2;
    }
  }
  return out;
}

std::string decode(std::string_view in) {
  return std::string(trov::decode_utf8_lossy(trov::ByteBuffer(in)).view());
}

std::string fffd_times(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(kFffd);
  return out;
}

// Shortest-form encoding, by the bit layout rather than the byte table.
std::string encode(std::uint32_t cp) {
  std::string s;
  auto put = [&s](std::uint32_t b) { s.push_back(static_cast<char>(b)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return s;
}

// Encoding of `cp` in exactly `length` bytes, whether or not that is legal.
std::string encode_as(std::uint32_t cp, int length) {
  static constexpr unsigned kLeadMark[] = {0, 0, 0xC0, 0xE0, 0xF0};
  std::string s(static_cast<std::size_t>(length), '\0');
  for (int i = length - 1; i > 0; --i) {
    s[static_cast<std::size_t>(i)] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  s[0] = static_cast<char>(kLeadMark[length] | cp);
  return s;
}

std::string printable(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

struct Case {
  const char* name;
  const char* in;
  const char* out;  // nullptr: same as `in`
  std::size_t valid_prefix;
};

// Every row of the table of well-formed byte sequences, at both ends of each
// range, with the neighbours just outside them and every way to cut one short.
const Case kCases[] = {
    {"AsciiFfAscii", "41 FF 42", "41 ? 42", 1},
    {"TruncatedThreeThenAscii", "E2 82 41", "? 41", 0},
    {"SurrogateD800", "ED A0 80", "? ? ?", 0},
    {"OverlongSlash", "C0 AF", "? ?", 0},

    {"Empty", "", nullptr, 0},
    {"Nul", "00", nullptr, 1},
    {"AsciiMax", "7F", nullptr, 1},
    {"CrLfCr", "0D 0A 0D", nullptr, 3},
    {"ByteOrderMark", "EF BB BF 41", nullptr, 4},
    {"NulBetweenInvalid", "FF 00 FF", "? 00 ?", 0},

    {"C2Min", "C2 80", nullptr, 2},
    {"C2Max", "C2 BF", nullptr, 2},
    {"DfMin", "DF 80", nullptr, 2},
    {"DfMax", "DF BF", nullptr, 2},
    {"C2SecondBelow", "C2 7F", "? 7F", 0},
    {"DfSecondAbove", "DF C0", "? ?", 0},
    {"C2AtEnd", "41 C2", "41 ?", 1},
    {"DfThenLead", "DF C2 80", "? C2 80", 0},
    {"C0Lead", "C0 80", "? ?", 0},
    {"C1Lead", "C1 BF", "? ?", 0},

    {"E0Min", "E0 A0 80", nullptr, 3},
    {"E0Max", "E0 BF BF", nullptr, 3},
    {"E0Overlong9F", "E0 9F BF", "? ? ?", 0},
    {"E0Overlong80", "E0 80 80", "? ? ?", 0},
    {"E0SecondAbove", "E0 C0 80", "? ? ?", 0},
    {"E0AtEnd", "E0", "?", 0},
    {"E0A0AtEnd", "E0 A0", "?", 0},
    {"E0A0ThenAscii", "E0 A0 41", "? 41", 0},
    {"E0ThirdAbove", "E0 A0 C0", "? ?", 0},

    {"E1Min", "E1 80 80", nullptr, 3},
    {"EcMax", "EC BF BF", nullptr, 3},
    {"E1SecondBelow", "E1 7F 80", "? 7F ?", 0},
    {"EcBfAtEnd", "EC BF", "?", 0},
    {"E1ThenLead", "E1 80 E1 80 80", "? E1 80 80", 0},

    {"EdMin", "ED 80 80", nullptr, 3},
    {"EdMax", "ED 9F BF", nullptr, 3},
    {"SurrogateDfff", "ED BF BF", "? ? ?", 0},
    {"EdSecondBelow", "ED 7F", "? 7F", 0},
    {"Ed9FAtEnd", "ED 9F", "?", 0},

    {"EeMin", "EE 80 80", nullptr, 3},
    {"EfMax", "EF BF BF", nullptr, 3},
    {"ReplacementCharacterKept", "41 EF BF BD 42", nullptr, 5},
    {"EfBfAtEnd", "EF BF", "?", 0},
    {"EeThenLf", "EE 80 0A", "? 0A", 0},

    {"F0Min", "F0 90 80 80", nullptr, 4},
    {"F0Max", "F0 BF BF BF", nullptr, 4},
    {"F0Overlong8F", "F0 8F BF BF", "? ? ? ?", 0},
    {"F0Overlong80", "F0 80 80 80", "? ? ? ?", 0},
    {"F0SecondAbove", "F0 C0", "? ?", 0},
    {"F0AtEnd", "F0", "?", 0},
    {"F090AtEnd", "F0 90", "?", 0},
    {"F09080AtEnd", "F0 90 80", "?", 0},
    {"F0ThenAscii", "F0 90 80 41", "? 41", 0},

    {"F1Min", "F1 80 80 80", nullptr, 4},
    {"F3Max", "F3 BF BF BF", nullptr, 4},
    {"F1SecondBelow", "F1 7F", "? 7F", 0},
    {"F3AtEnd", "F3 BF BF", "?", 0},
    {"F3ThenLead", "F3 BF BF E0 A0 80", "? E0 A0 80", 0},
    {"F1FourthAbove", "F1 80 80 C0", "? ?", 0},

    {"F4Min", "F4 80 80 80", nullptr, 4},
    {"F4Max", "F4 8F BF BF", nullptr, 4},
    {"Above10FFFF", "F4 90 80 80", "? ? ? ?", 0},
    {"F4SecondMax", "F4 BF BF BF", "? ? ? ?", 0},
    {"F4AtEnd", "F4 8F BF", "?", 0},
    {"F4Alone", "F4", "?", 0},

    {"F5Lead", "F5 80 80 80", "? ? ? ?", 0},
    {"F7Lead", "F7 BF BF BF", "? ? ? ?", 0},
    {"F8FiveBytes", "F8 88 80 80 80", "? ? ? ? ?", 0},
    {"FcSixBytes", "FC 84 80 80 80 80", "? ? ? ? ? ?", 0},
    {"FeLead", "FE", "?", 0},
    {"FfFf", "FF FF", "? ?", 0},

    {"Lone80", "80", "?", 0},
    {"LoneBf", "BF", "?", 0},
    {"TwoContinuations", "80 BF", "? ?", 0},
    {"ContinuationAfterTwo", "C2 80 80", "C2 80 ?", 2},
    {"ContinuationAfterFour", "F0 90 80 80 BF", "F0 90 80 80 ?", 4},

    // The worked example of the Unicode Standard for this practice.
    {"StandardExample", "61 F1 80 80 E1 80 C2 62 80 63 80 BF 64", "61 ? ? ? 62 ? 63 ? ? 64", 1},
    {"ValidThenTruncated", "E2 82 AC E2 82", "E2 82 AC ?", 3},
    {"TruncatedBeforeCrLf", "C3 0D 0A", "? 0D 0A", 0},
    {"TruncatedBeforeNul", "E1 00", "? 00", 0},
};

// Names the case in gtest's listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name << " [" << c.in << ']'; }

class Utf8Case : public testing::TestWithParam<Case> {};

TEST_P(Utf8Case, DecodesAsTabled) {
  const Case& c = GetParam();
  const std::string in = hex(c.in);
  const std::string expected = c.out == nullptr ? in : hex(c.out);
  SCOPED_TRACE("input " + printable(in));

  EXPECT_EQ(trov::utf8_valid_prefix(in), c.valid_prefix);
  EXPECT_EQ(trov::is_valid_utf8(in), c.out == nullptr);

  trov::ByteBuffer buffer(in);
  const char* const original = buffer.data();
  const trov::ByteBuffer out = trov::decode_utf8_lossy(std::move(buffer));
  EXPECT_EQ(printable(out.view()), printable(expected));
  if (c.out == nullptr) {
    EXPECT_EQ(out.data(), original) << "well-formed input was copied";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Case, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Utf8, WellFormedInputIsHandedBackWithoutCopy) {
  const std::string inputs[] = {
      std::string(5000, 'x'),
      hex("EF BB BF 0D 0A 00") + std::string(100, 'a') + hex("F0 9F 98 80 E2 82 AC C3 A9"),
  };
  for (const std::string& in : inputs) {
    trov::ByteBuffer buffer(in);
    const char* const original = buffer.data();
    const trov::ByteBuffer out = trov::decode_utf8_lossy(std::move(buffer));
    EXPECT_EQ(out.data(), original);
    EXPECT_EQ(out.view(), in);
  }
}

TEST(Utf8, EveryScalarValueIsWellFormed) {
  std::string all;
  std::vector<std::uint32_t> rejected;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string s = encode(cp);
    if (!trov::is_valid_utf8(s) && rejected.size() < 10) rejected.push_back(cp);
    all += s;
  }
  EXPECT_TRUE(rejected.empty()) << "first rejected: U+" << std::hex << rejected.front();

  trov::ByteBuffer buffer(all);
  const char* const original = buffer.data();
  const trov::ByteBuffer out = trov::decode_utf8_lossy(std::move(buffer));
  EXPECT_EQ(out.data(), original);
  EXPECT_TRUE(out.view() == all);
}

// Non-shortest forms, surrogates and values above U+10FFFF fail at their
// second byte at the latest, so every byte of them is its own maximal subpart.
TEST(Utf8, ForbiddenFormsBecomeOneReplacementPerByte) {
  struct Family {
    const char* what;
    std::uint32_t first;
    std::uint32_t last;
    int length;
  };
  const Family families[] = {
      {"two-byte overlong", 0x0, 0x7F, 2},
      {"three-byte overlong", 0x0, 0x7FF, 3},
      {"four-byte overlong", 0x0, 0xFFFF, 4},
      {"surrogate", 0xD800, 0xDFFF, 3},
      {"above U+10FFFF", 0x110000, 0x1FFFFF, 4},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.what);
    std::string all;
    std::size_t accepted = 0;
    for (std::uint32_t cp = f.first; cp <= f.last; ++cp) {
      const std::string s = encode_as(cp, f.length);
      if (trov::utf8_valid_prefix(s) != 0) ++accepted;
      all += s;
    }
    EXPECT_EQ(accepted, 0U);
    EXPECT_TRUE(decode(all) == fffd_times(all.size()));
  }
}

TEST(Utf8, AllOneAndTwoByteInputsMatchReference) {
  auto check = [](const std::string& s) {
    if (decode(s) != trov_ref::decode_lossy(s) ||
        trov::utf8_valid_prefix(s) != trov_ref::valid_prefix(s)) {
      ADD_FAILURE() << "differs from reference on " << printable(s);
      return false;
    }
    return true;
  };
  for (int a = 0; a < 256; ++a) {
    if (!check(std::string(1, static_cast<char>(a)))) return;
    for (int b = 0; b < 256; ++b) {
      if (!check(std::string{static_cast<char>(a), static_cast<char>(b)})) return;
    }
  }
}

// An ill-formed piece put into a run of ASCII at every offset around the
// 32-byte blocks that are skipped at once: a run of mixed characters, and
// one of NUL bytes, which have no bit set for a faulty mask to catch.
TEST(Utf8, AsciiRunsWithInsertAtEveryOffset) {
  const std::string bad_pieces[] = {hex("FF"), hex("80"), hex("C2"), hex("F0 90 80")};
  const std::string good_piece = hex("E2 82 AC");
  for (const bool nul : {false, true}) {
    for (std::size_t length = 0; length <= 80; ++length) {
      std::string run;
      for (std::size_t i = 0; i < length; ++i) run.push_back(nul ? '\0' : static_cast<char>(i * 7 % 128));
      for (std::size_t pos = 0; pos <= length; ++pos) {
        const std::string head = run.substr(0, pos);
        const std::string tail = run.substr(pos);
        for (const std::string& bad : bad_pieces) {
          const std::string in = head + bad + tail;
          ASSERT_EQ(trov::utf8_valid_prefix(in), pos) << printable(in);
          ASSERT_EQ(decode(in), head + std::string(kFffd) + tail) << printable(in);
        }
        const std::string in = head + good_piece + tail;
        ASSERT_EQ(trov::utf8_valid_prefix(in), in.size()) << printable(in);
        // An invalid byte after a valid multibyte sequence, past the blocks.
        const std::string bad_end = in + hex("BF");
        ASSERT_EQ(trov::utf8_valid_prefix(bad_end), in.size()) << printable(bad_end);
      }
    }
  }
}

// Every sequence length, whole, cut short and ill-formed, placed across the
// edges of the 32-byte halves and 64-byte blocks the vector path checks at
// once, between text of each kind a block can hold, against the reference.
TEST(Utf8, SequencesAcrossBlockEdgesMatchReference) {
  const char* const pieces[] = {
      // whole, of each length and at the table's edges
      "41", "C3 A9", "E2 82 AC", "F0 9F 98 80", "E0 A0 80", "ED 9F BF", "EF BF BF", "F0 90 80 80", "F4 8F BF BF",
      // cut short: every lead with a part of what must follow
      "C3", "E2", "E2 82", "F0", "F0 9F", "F0 9F 98", "F4 8F BF",
      // ill-formed at their first or second byte
      "80", "BF", "C0 AF", "C1 BF", "E0 9F BF", "ED A0 80", "F0 8F BF BF", "F4 90 80 80", "F5 80", "FF",
      // a continuation too many
      "C3 A9 80", "F0 9F 98 80 BF",
  };
  // What the text around a piece is made of: ASCII, a block the vector path
  // must check (two-byte characters), or nothing at all after it.
  const std::string ascii(200, 'a');
  std::string wide;
  while (wide.size() < 200) wide += hex("C3 A9");
  struct Around {
    const char* name;
    const std::string* before;
    const std::string* after;
  };
  const std::string none;
  const Around arounds[] = {
      {"ASCII, ASCII", &ascii, &ascii}, {"ASCII, two-byte", &ascii, &wide}, {"ASCII, end", &ascii, &none},
      {"two-byte, ASCII", &wide, &ascii}, {"two-byte, two-byte", &wide, &wide}, {"two-byte, end", &wide, &none},
  };
  for (const char* piece_hex : pieces) {
    const std::string piece = hex(piece_hex);
    for (const Around& around : arounds) {
      for (const std::size_t edge : {32U, 64U, 96U, 128U}) {
        for (std::size_t pos = edge - 5; pos <= edge + 1; ++pos) {
          // The text before the piece keeps whole characters: a two-byte
          // head one byte short gets an ASCII byte at its end.
          std::string in = around.before->substr(0, pos - pos % 2);
          if (pos % 2 != 0) in += 'a';
          in += piece;
          // Enough after it to fill the next two blocks.
          in += around.after->substr(0, 130);
          const std::string expected = trov_ref::decode_lossy(in);
          if (trov::utf8_valid_prefix(in) != trov_ref::valid_prefix(in) || decode(in) != expected) {
            ADD_FAILURE() << piece_hex << " at " << pos << " (" << around.name << "): " << printable(in) << "\nvalid prefix "
                          << trov::utf8_valid_prefix(in) << ", reference " << trov_ref::valid_prefix(in)
                          << "\ndecoded   " << printable(decode(in)) << "\nreference " << printable(expected);
            return;
          }
        }
      }
    }
  }
}

// A small fixed generator, so that the strings are the same everywhere.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

// Mostly the bytes at the edges of the table's ranges, so that nearly every
// string has some near miss in it; sometimes whole characters, sometimes noise.
std::string random_bytes(SplitMix& rng) {
  static constexpr unsigned char kEdges[] = {0x00, 0x0A, 0x0D, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                             0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                             0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3,
                                             0xF4, 0xF5, 0xFF};
  const std::size_t length = rng.below(8) == 0 ? rng.below(200) : rng.below(24);
  std::string s;
  while (s.size() < length) {
    switch (rng.below(4)) {
      case 0:
        s.push_back(static_cast<char>(kEdges[rng.below(sizeof kEdges)]));
        break;
      case 1:
        s.push_back(static_cast<char>(rng.below(256)));
        break;
      case 2: {
        std::uint32_t cp = static_cast<std::uint32_t>(rng.below(0x110000));
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        s += encode(cp);
        break;
      }
      default:
        s.append(rng.below(40), 'a');
        break;
    }
  }
  return s;
}

TEST(Utf8, RandomInputsMatchReference) {
  SplitMix rng(20240611);
  for (int round = 0; round < 5000; ++round) {
    const std::string in = random_bytes(rng);
    SCOPED_TRACE("input " + printable(in));
    const std::string expected = trov_ref::decode_lossy(in);
    ASSERT_EQ(trov::utf8_valid_prefix(in), trov_ref::valid_prefix(in));

    trov::ByteBuffer buffer(in);
    const char* const original = buffer.data();
    trov::ByteBuffer out = trov::decode_utf8_lossy(std::move(buffer));
    ASSERT_EQ(printable(out.view()), printable(expected));
    if (trov_ref::valid_prefix(in) == in.size()) {
      ASSERT_EQ(out.data(), original);
    }

    // The output is well-formed, so decoding it again is the identity.
    ASSERT_TRUE(trov::is_valid_utf8(out.view()));
    const char* const decoded = out.data();
    ASSERT_EQ(trov::decode_utf8_lossy(std::move(out)).data(), decoded);
  }
}

}  // namespace
}  // namespace utf8_test
