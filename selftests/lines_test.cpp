// Line splitting: LF ends a line and takes one CR before it along; a last
// piece without LF is a line only when not empty; lines are views.
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <ostream>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "lines_reference.hpp"
#include "trov/lines.hpp"

namespace lines_test {
namespace {

using namespace std::string_view_literals;

// The iterator tests below copy an iterator, advance one copy and read the other, which only a
// forward iterator guarantees. A weaker category could still satisfy the range-for in collect, so
// it is checked here.
static_assert(std::forward_iterator<trov::Lines::iterator>);
static_assert(std::ranges::forward_range<trov::Lines>);

// The views point into the caller's text, not into a copy, so the text must outlive the result.
// The tests rely on this when they compare data() pointers.
std::vector<std::string_view> collect(std::string_view text) {
  std::vector<std::string_view> lines;
  for (const std::string_view line : trov::Lines(text)) lines.push_back(line);
  return lines;
}

// A backslash in the input is copied as it is, so a backslash followed by r would look the same as
// a CR. SplitsAsTabled compares lines in this form, so texts in the table should hold no
// backslash.
std::string shown(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The name becomes part of the gtest name, so it must be unique in the table and made of
// characters gtest accepts there.
struct Case {
  const char* name;
  std::string_view text;
  std::vector<std::string_view> lines;
};

// The sv suffix takes the length from the literal, so NulIsOrdinary has 5 bytes: the LF at index 3
// ends a three-byte line, and the NUL after it is a non-empty last piece, hence a second line.
// Without the suffix the text would end at the first NUL.
const Case kCases[] = {
    {"Empty", ""sv, {}},
    {"OneLf", "\n"sv, {""sv}},
    {"TwoLf", "\n\n"sv, {""sv, ""sv}},
    {"CrLf", "\r\n"sv, {""sv}},
    {"TwoCrLf", "\r\n\r\n"sv, {""sv, ""sv}},
    {"LoneCr", "\r"sv, {"\r"sv}},
    {"CrCrLf", "\r\r\n"sv, {"\r"sv}},
    {"Unterminated", "a"sv, {"a"sv}},
    {"Terminated", "a\n"sv, {"a"sv}},
    {"TrailingCrKept", "a\r"sv, {"a\r"sv}},
    {"TrailingCrCrKept", "a\r\r"sv, {"a\r\r"sv}},
    {"OnlyOneCrRemoved", "a\r\r\n"sv, {"a\r"sv}},
    {"CrInsideLine", "a\rb\n"sv, {"a\rb"sv}},
    {"CrInsideLastPiece", "a\rb"sv, {"a\rb"sv}},
    {"TwoLines", "a\nb"sv, {"a"sv, "b"sv}},
    {"LfThenCr", "\n\r"sv, {""sv, "\r"sv}},
    {"CrAfterLfNotBeforeIt", "a\n\rb\n"sv, {"a"sv, "\rb"sv}},
    {"EmptyLineAfterCrLf", "a\r\n\n"sv, {"a"sv, ""sv}},
    {"LeadingEmptyLine", "\na"sv, {""sv, "a"sv}},
    {"EmptyLinesBetween", "a\n\n\nb\n"sv, {"a"sv, ""sv, ""sv, "b"sv}},
    {"MixedEndings", "one\ntwo\r\nthree\r"sv, {"one"sv, "two"sv, "three\r"sv}},
    {"NulIsOrdinary", "a\0b\n\0"sv, {"a\0b"sv, "\0"sv}},
    {"BlankLine", " \n"sv, {" "sv}},
};

// Names the case in gtest's listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name << " \"" << shown(c.text) << '"'; }

class LinesCase : public testing::TestWithParam<Case> {};

TEST_P(LinesCase, SplitsAsTabled) {
  const Case& c = GetParam();
  SCOPED_TRACE("text \"" + shown(c.text) + "\"");
  const std::vector<std::string_view> lines = collect(c.text);

  std::vector<std::string> got;
  std::vector<std::string> want;
  for (const std::string_view l : lines) got.push_back(shown(l));
  for (const std::string_view l : c.lines) want.push_back(shown(l));
  EXPECT_EQ(got, want);

  // Line k starts in the text itself, just after its k-th LF.
  std::size_t start = 0;
  // Equal contents do not show that an empty line points to the right place, so the address is
  // checked too. For "one\ntwo\r\nthree\r" the expected starts are 0, 4 and 9.
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_EQ(lines[k].data(), c.text.data() + start) << "line " << k;
    // After a last piece without LF, find gives npos and adding 1 wraps to 0. That value goes
    // unused unless the splitter returned a line too many, which then fails the check at offset 0.
    start = c.text.find('\n', start) + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LinesCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Lines, IteratorsCompareByPosition) {
  const trov::Lines empty(""sv);
  EXPECT_TRUE(empty.begin() == empty.end());

  // Both lines are empty: only their positions tell them apart.
  const trov::Lines lines("\n\n"sv);
  auto first = lines.begin();
  EXPECT_TRUE(first == lines.begin());
  EXPECT_FALSE(first == lines.end());
  auto second = std::next(first);
  EXPECT_FALSE(first == second);
  EXPECT_FALSE(second == lines.end());
  EXPECT_TRUE(std::next(second) == lines.end());
  // The second LF ends the second line and leaves nothing behind it, so there is no third, empty
  // line.
  EXPECT_EQ(std::ranges::distance(lines), 2);
}

TEST(Lines, IteratorsAreMultiPass) {
  const std::string_view text = "x\r\ny\nz"sv;
  const trov::Lines lines(text);
  auto it = lines.begin();
  const auto copy = it;

  const auto old = it++;
  EXPECT_TRUE(old == copy);
  EXPECT_EQ(*old, "x"sv);
  EXPECT_EQ(*it, "y"sv);
  EXPECT_EQ(it->size(), 1U);
  // Advancing one iterator leaves its copies where they were.
  EXPECT_EQ(*copy, "x"sv);
  // Both sides reach "z" by different routes: copy is still on "x" and moves two lines, while it
  // is on "y" and moves one.
  EXPECT_TRUE(++std::next(copy) == std::next(it));
  EXPECT_EQ(*++it, "z"sv);
  EXPECT_TRUE(++it == lines.end());
}

// Every text of up to 8 characters over {a, CR, LF} against a plain splitter,
// comparing positions as well as contents.
TEST(Lines, AllShortTextsMatchReference) {
  static constexpr char kAlphabet[] = {'a', '\r', '\n'};
  std::vector<std::string> texts{""};
  for (std::size_t begin = 0, length = 0; length < 8; ++length) {
    // The end is fixed before the inner loop appends, or the loop would go on through its own
    // additions. Each round extends just the texts of the previous length: 1, then 3, then 9, up
    // to 6561 of length 8.
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const char c : kAlphabet) texts.push_back(texts[i] + c);
    }
    begin = end;
  }
  for (const std::string& text : texts) {
    const std::vector<std::string_view> got = collect(text);
    const std::vector<std::string_view> want = trov_ref::split_lines(text);
    // This must stop the test on a mismatch, because the loop below indexes want by got's size.
    ASSERT_EQ(got.size(), want.size()) << '"' << shown(text) << '"';
    for (std::size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k].data(), want[k].data()) << '"' << shown(text) << "\" line " << k;
      ASSERT_EQ(got[k].size(), want[k].size()) << '"' << shown(text) << "\" line " << k;
    }
  }
}

}  // namespace
}  // namespace lines_test
