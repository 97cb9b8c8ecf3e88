// Text at the Windows boundary: UTF-16 paths and the library's UTF-8, with
// WTF-8 for unpaired surrogates, lossless both ways.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "trov/env.hpp"
#include "trov/file.hpp"

namespace text_windows_test {
namespace {

std::string text_of(const std::wstring& units) { return trov::path_to_text(std::filesystem::path(units)); }
std::wstring units_of(const std::string& text) { return trov::path_from_text(text).native(); }

// The system's own conversion, for strings it can convert faithfully.
std::string system_utf8(const std::wstring& units) {
  std::string out(units.size() * 3, '\0');
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units.data(), static_cast<int>(units.size()),
                                      out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_surrogate(wchar_t u) { return u >= 0xD800 && u <= 0xDFFF; }

TEST(TextWindows, EveryCodeUnitAloneRoundTrips) {
  for (std::uint32_t u = 1; u <= 0xFFFF; ++u) {
    const std::wstring units(1, static_cast<wchar_t>(u));
    const std::string text = text_of(units);
    ASSERT_EQ(units_of(text), units) << std::hex << u;
    if (!is_surrogate(static_cast<wchar_t>(u))) {
      ASSERT_EQ(text, system_utf8(units)) << std::hex << u;
    }
  }
}

TEST(TextWindows, UnpairedSurrogatesTakeTheirThreeByteForms) {
  const struct {
    std::wstring units;
    std::string text;
  } cases[] = {
      {L"\xD800", "\xED\xA0\x80"},
      {L"\xDBFF", "\xED\xAF\xBF"},
      {L"\xDC00", "\xED\xB0\x80"},
      {L"\xDFFF", "\xED\xBF\xBF"},
      {L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},                   // a pair is one code point
      {L"\xDE00\xD83D", "\xED\xB8\x80\xED\xA0\xBD"},           // the wrong way round is two
      {L"\xD83D\xD83D\xDE00", "\xED\xA0\xBD\xF0\x9F\x98\x80"},  // a high before a pair
      {L"a\xDC00\xDC00z", "a\xED\xB0\x80\xED\xB0\x80z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.units), c.text);
    EXPECT_EQ(units_of(c.text), c.units);
  }
}

TEST(TextWindows, RandomSequencesRoundTripAndMatchTheSystemWhereItCan) {
  std::mt19937 random(20240516);
  // Weighted towards what goes wrong: surrogates, the ends of each range.
  const wchar_t edges[] = {0x1, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
  for (int round = 0; round < 20000; ++round) {
    std::wstring units(random() % 12 + 1, L'\0');
    for (wchar_t& u : units) {
      u = random() % 2 == 0 ? edges[random() % std::size(edges)] : static_cast<wchar_t>(random() % 0xFFFF + 1);
    }
    const std::string text = text_of(units);
    ASSERT_EQ(units_of(text), units) << round;
    const std::string system = system_utf8(units);
    if (!system.empty()) {  // empty: the system refused a lone surrogate
      ASSERT_EQ(text, system) << round;
    }
  }
}

TEST(TextWindows, TextThatIsNotWtf8IsRefused) {
  const char* cases[] = {
      "\xFF", "\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xF0\x80\x80\xAF", "\xF4\x90\x80\x80", "\xE2\x82", "a\xF0\x9F\x98",
      "\xED\xA0\xBD\xED\xB8\x80",  // a surrogate pair spelt as two halves: no UTF-16 gives it
  };
  for (const char* text : cases) {
    try {
      static_cast<void>(trov::path_from_text(text));
      ADD_FAILURE() << trov::debug_quote(text) << " was taken";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::illegal_byte_sequence) << trov::debug_quote(text);
    }
  }
}

}  // namespace
}  // namespace text_windows_test
