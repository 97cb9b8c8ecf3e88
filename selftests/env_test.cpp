// This process's environment and the scoped variable guard.
#include "trov/env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "os_text.hpp"
#include "support.hpp"
#include "trov/error.hpp"

namespace env_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kName = "TROV_ENV_TEST_VARIABLE";

void raw_set(const char* value) { support::raw_set(kName, value); }

// The message of the system's error `code`, as the library's errors end.
std::string system_message(int code) {
#ifdef _WIN32
  return trov::windows_category().message(code);
#else
  return trov::os_category().message(code);
#endif
}

#ifdef _WIN32
constexpr int kInvalidArgument = ERROR_INVALID_PARAMETER;
#else
constexpr int kInvalidArgument = EINVAL;
#endif

// The guard gives back exactly what was there, including bytes that are not
// UTF-8, and leaves an absent variable absent.
TEST(EnvVarGuard, RestoresThePreviousStateExactly) {
  const struct {
    const char* label;
    const char* before;
  } cases[] = {
      {"absent", nullptr},
      {"empty", ""},
      {"text", "/home/someone/.trov"},
      {"other scripts", "/home/Zo\xC3\xAB/\xE4\xB8\xAD \xF0\x9F\x98\x80"},
#ifndef _WIN32
      // Windows values are UTF-16: see RestoresAnUnpairedSurrogateExactly.
      {"not UTF-8", "/tmp/\xFF\xFE-latin1-\xE9"},
      {"truncated sequence", "abc\xE2\x82"},
#endif
  };
  for (const auto& c : cases) {
    raw_set(c.before);
    {
      const trov::EnvVarGuard guard(kName, "/tmp/inside");
      EXPECT_EQ(trov::env_get(kName), "/tmp/inside") << c.label;
    }
    const auto after = trov::env_get(kName);
    if (c.before == nullptr) {
      EXPECT_FALSE(after.has_value()) << c.label;
    } else {
      EXPECT_EQ(after, c.before) << c.label;
    }
  }
  raw_set(nullptr);
}

TEST(EnvVarGuard, RestoresWhenTheScopeIsLeftByAnException) {
  raw_set("before");
  try {
    const trov::EnvVarGuard guard(kName, "during");
    throw std::runtime_error("test failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(trov::env_get(kName), "before");
  raw_set(nullptr);
}

TEST(EnvVarGuard, FailingToSetLeavesTheVariableAlone) {
  EXPECT_THROW(trov::EnvVarGuard("BAD=NAME", "x"), std::system_error);
  EXPECT_FALSE(trov::env_get("BAD").has_value());
}

TEST(Env, SetFailureNamesVariableAndValueQuotedAndTheSystemError) {
  try {
    trov::env_set("A=B", "line\nbreak");
    FAIL() << "setenv accepted a name with '='";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
    EXPECT_EQ(std::string(e.what()), "failed to set environment variable `\"A=B\"` to `\"line\\nbreak\"`: " +
                                         system_message(kInvalidArgument));
  }
#ifndef _WIN32
  EXPECT_EQ(system_message(kInvalidArgument), selftest::os_text(EINVAL));
#endif
}

TEST(Env, RemoveFailureNamesTheVariable) {
  try {
    trov::env_remove("");
    FAIL() << "unsetenv accepted an empty name";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
    EXPECT_EQ(std::string(e.what()), "failed to remove environment variable `\"\"`: " + system_message(kInvalidArgument));
  }
}

TEST(Env, ValuesWithNulAreRefusedNotCut) {
  EXPECT_THROW(trov::env_set(kName, std::string("a\0b", 3)), std::system_error);
  EXPECT_FALSE(trov::env_get(kName).has_value());
}

TEST(DebugQuote, EscapesWhatAMessageCannotShowPlainly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain /path", R"("plain /path")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x1b\x7f", R"("\u{1b}\u{7f}")"},
      {"\x01\x0f", R"("\u{1}\u{f}")"},
      // Each edge: the last control character, one with two hex digits, the first printable.
      {"\x1f\x10 ", R"("\u{1f}\u{10} ")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a\xFF" "b\xE2\x82", R"("a\xffb\xe2\x82")"},
  };
  for (const auto& c : cases) EXPECT_EQ(trov::debug_quote(c.in), c.out);
}

#ifdef _WIN32
// Windows keeps values as UTF-16 without checking them, so a value may hold
// a surrogate without its partner; the library carries it as WTF-8 and must
// give back the very code units.
TEST(EnvVarGuard, RestoresAnUnpairedSurrogateExactly) {
  const std::wstring name = support::wide(kName);
  const struct {
    const char* label;
    std::wstring value;
    std::string text;  // as env_get reads it
  } cases[] = {
      {"high alone", L"\xD800", "\xED\xA0\x80"},
      {"low alone", L"a\xDC00" L"b", "a\xED\xB0\x80" "b"},
      {"low before high", L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
      {"two highs", L"\xDBFF\xDBFF", "\xED\xAF\xBF\xED\xAF\xBF"},
      {"high at the end", L"x\xD83D", "x\xED\xA0\xBD"},
      {"a pair beside", L"\xD83D\xDE00\xD83D", "\xF0\x9F\x98\x80\xED\xA0\xBD"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(::SetEnvironmentVariableW(name.c_str(), c.value.c_str()), 0);
    EXPECT_EQ(trov::env_get(kName), c.text) << c.label;
    {
      const trov::EnvVarGuard guard(kName, "/tmp/inside");
      EXPECT_EQ(trov::env_get(kName), "/tmp/inside") << c.label;
      EXPECT_EQ(guard.previous(), c.text) << c.label;
    }
    wchar_t back[64] = {};
    const DWORD n = ::GetEnvironmentVariableW(name.c_str(), back, 64);
    EXPECT_EQ(std::wstring(back, n), c.value) << c.label;
  }
  raw_set(nullptr);
}

TEST(Env, TextThatIsNotUtf8IsRefusedWithTheSystemsError) {
  for (const char* value : {"\xFF", "abc\xE2\x82", "\xED\xA0\xBD\xED\xB8\x80" /* a pair as two halves */}) {
    try {
      trov::env_set(kName, value);
      ADD_FAILURE() << trov::debug_quote(value) << " was set";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::illegal_byte_sequence);
      EXPECT_THAT(e.what(), HasSubstr("(os error 1113)"));
      EXPECT_THAT(e.what(), HasSubstr(trov::debug_quote(value)));
    }
    EXPECT_FALSE(trov::env_get(kName).has_value());
  }
}

TEST(Env, NamesIgnoreCaseAsWindowsHasThem) {
  trov::env_set("TROV_Env_Case", "v");
  EXPECT_EQ(trov::env_get("trov_env_case"), "v");
  trov::env_remove("TROV_ENV_CASE");
  EXPECT_FALSE(trov::env_get("TROV_Env_Case").has_value());
}
#endif

}  // namespace
}  // namespace env_test
