// The runner's options: --timeout's decimal seconds read exactly, whatever the locale; a lone dash.
#include "runner/options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace options_test {
namespace {

using std::chrono::nanoseconds;

// Gives nullopt both for a refused value and for a parse that leaves no timeout set. A refusal
// also has its message checked here, so the tests that expect nullopt cover the wording as well.
// Any other exception escapes and fails the test.
std::optional<std::int64_t> timeout_ns(const std::string& value) {
  try {
    const auto o = trov::test::detail::parse_options({"--timeout", value});
    return o.timeout ? std::optional(o.timeout->count()) : std::nullopt;
  } catch (const trov::test::detail::UsageError& e) {
    EXPECT_EQ(e.message, "argument for --timeout must be a number of seconds > 0, got '" + value + "'");
    return std::nullopt;
  }
}

TEST(TimeoutOption, ReadsDecimalSecondsExactly) {
  const struct {
    const char* text;
    std::int64_t ns;
  } cases[] = {
      {"2", 2'000'000'000},
      {"0.25", 250'000'000},
      {"290", 290'000'000'000},
      {".5", 500'000'000},
      {"5.", 5'000'000'000},
      {"007", 7'000'000'000},
      {"1.5e2", 150'000'000'000},
      {"1E1", 10'000'000'000},
      {"25e-2", 250'000'000},
      {"0.1", 100'000'000},  // no binary rounding: exactly a tenth
      {"0.0000000019", 1},  // rounded down to whole nanoseconds
      {"31536000", 31'536'000'000'000'000},
      {"3.1536e7", 31'536'000'000'000'000},
      {"31535999.999999999999", 31'535'999'999'999'999},
      {"31536000.000000000", 31'536'000'000'000'000},  // a year exactly, written out to the nanosecond
      // Leading zeros past the 64 significant digits kept, and digits past them.
      {"0000000000000000000000000000000000000000000000000000000000000000005", 5'000'000'000},
      {"0.1111111111111111111111111111111111111111111111111111111111111111111111", 111'111'111},
      {"2e0", 2'000'000'000},
      {"9e-9", 9},
      {"100000000e-10", 10'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(timeout_ns(c.text), c.ns) << c.text;
}

TEST(TimeoutOption, RefusesWhatIsNotAPositiveNumberWithinAYear) {
  // The limits are tight: 31536000.000000001 is one nanosecond over the year that the test above
  // accepts, and 1e-10 is a tenth of a nanosecond, which rounds down to zero. The 24-digit number
  // does not fit in 64 bits.
  for (const char* text : {"", "0", "0.0", "-1", "+1", ".", "1,5", "1.2.3", "1e", "1e+", "e5", "inf", "nan",
                           "0x10", " 1", "1 ", "1s", "31536000.000000001", "31536001", "1e8", "1e-10",
                           "999999999999999999999999"}) {
    EXPECT_EQ(timeout_ns(text), std::nullopt) << '"' << text << '"';
  }
}

// A lone "-" names no option: it is a filter, as any word is.
TEST(Options, ALoneDashIsAFilter) {
  const auto o = trov::test::detail::parse_options({"-", "x"});
  EXPECT_EQ(o.filters, (std::vector<std::string>{"-", "x"}));
}

}  // namespace
}  // namespace options_test
