// This process's environment and the scoped variable guard.
#include "trov/env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kName = "TROV_ENV_TEST_VARIABLE";

void raw_set(const char* value) {
  if (value == nullptr) {
    ::unsetenv(kName);
  } else {
    ::setenv(kName, value, 1);
  }
}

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
      {"not UTF-8", "/tmp/\xFF\xFE-latin1-\xE9"},
      {"truncated sequence", "abc\xE2\x82"},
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
  ::unsetenv(kName);
}

TEST(EnvVarGuard, RestoresWhenTheScopeIsLeftByAnException) {
  raw_set("before");
  try {
    const trov::EnvVarGuard guard(kName, "during");
    throw std::runtime_error("test failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(trov::env_get(kName), "before");
  ::unsetenv(kName);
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
    EXPECT_EQ(std::string(e.what()),
              "failed to set environment variable `\"A=B\"` to `\"line\\nbreak\"`: Invalid argument (os error 22)");
  }
}

TEST(Env, RemoveFailureNamesTheVariable) {
  try {
    trov::env_remove("");
    FAIL() << "unsetenv accepted an empty name";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to remove environment variable `\"\"`: Invalid argument (os error 22)");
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
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a\xFF" "b\xE2\x82", R"("a\xffb\xe2\x82")"},
  };
  for (const auto& c : cases) EXPECT_EQ(trov::debug_quote(c.in), c.out);
}

}  // namespace
