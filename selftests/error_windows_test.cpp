// Windows error codes as std::system_error: the system's text, then the code.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "support.hpp"
#include "trov/error.hpp"

namespace error_windows_test {
namespace {

using ::testing::EndsWith;

// What FormatMessageW says for `code`, without its line break, as UTF-8.
std::string system_text(DWORD code) {
  wchar_t text[512] = {};
  // No arguments are passed, so inserts are ignored and a "%1" stays in the text. For a code
  // without a message n is 0, and the result ends up empty.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, 512,
                             nullptr);
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
  // One UTF-16 unit needs at most three bytes of UTF-8; a surrogate pair needs four for its two
  // units, so n * 3 is enough.
  std::string out(n * 3, '\0');
  // The call returns the bytes written, or 0 on failure, and the string is cut to that. With an
  // explicit length no terminating NUL is added.
  out.resize(static_cast<std::size_t>(
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), static_cast<int>(out.size()), nullptr, nullptr)));
  return out;
}

TEST(WindowsErrors, MessagesAreTheSystemsTextThenTheCode) {
  for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER,
                           ERROR_BROKEN_PIPE, ERROR_BAD_EXE_FORMAT, ERROR_NO_UNICODE_TRANSLATION}) {
    const std::string message = trov::windows_category().message(static_cast<int>(code));
    // An empty text would reduce the comparison below to the code's suffix, so it ends the test.
    ASSERT_FALSE(system_text(code).empty()) << code;
    EXPECT_EQ(message, system_text(code) + " (os error " + std::to_string(code) + ")");
    // system_text trims line breaks just at the end; this also rules out one inside the message.
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
  }
}

TEST(WindowsErrors, MessagesReadAsOnWindows) {
  if (support::under_wine()) GTEST_SKIP() << "Wine's message table words errors its own way (\"File not found.\")";
  // The expected sentences are literal English, while the other tests ask the system for its
  // wording and so hold in any language.
  if (PRIMARYLANGID(::GetUserDefaultUILanguage()) != LANG_ENGLISH) GTEST_SKIP() << "the system speaks another language";
  EXPECT_EQ(trov::windows_category().message(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified. (os error 2)");
  EXPECT_EQ(trov::windows_category().message(ERROR_ACCESS_DENIED), "Access is denied. (os error 5)");
  // The insert has no value here and stays visible as "%1".
  EXPECT_EQ(trov::windows_category().message(ERROR_BAD_EXE_FORMAT), "%1 is not a valid Win32 application. (os error 193)");
}

TEST(WindowsErrors, ACodeWithoutTextStillShowsTheCode) {
  // 0x2FFFFFFF is 805306367 in decimal. Just the ending is checked, as the words before it are
  // left open.
  EXPECT_THAT(trov::windows_category().message(0x2FFFFFFF), EndsWith(" (os error 805306367)"));
}

TEST(WindowsErrors, CodesCompareWithTheStandardConditions) {
  // File and path not found are two system codes that share one standard condition.
  const struct {
    DWORD code;
    std::errc condition;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
      {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
      {ERROR_ACCESS_DENIED, std::errc::permission_denied},
      {ERROR_INVALID_PARAMETER, std::errc::invalid_argument},
      {ERROR_NO_UNICODE_TRANSLATION, std::errc::illegal_byte_sequence},
      {ERROR_ALREADY_EXISTS, std::errc::file_exists},
      {ERROR_BAD_EXE_FORMAT, std::errc::executable_format_error},
      {ERROR_BROKEN_PIPE, std::errc::broken_pipe},
      {ERROR_DIR_NOT_EMPTY, std::errc::directory_not_empty},
  };
  for (const auto& c : cases) {
    const std::error_code code(static_cast<int>(c.code), trov::windows_category());
    // Comparing with std::errc goes through the category's mapping, not the number:
    // ERROR_ACCESS_DENIED is 5, yet it must equal permission_denied.
    EXPECT_EQ(code, c.condition) << c.code;
    // Guards against a mapping that would match the general io_error as well.
    EXPECT_NE(code, std::errc::io_error) << c.code;
  }
  const std::error_code unknown(0x2FFFFFFF, trov::windows_category());
  // A code with no standard counterpart keeps its own category, so it cannot be mistaken for an
  // errno value of the same number.
  EXPECT_EQ(unknown.default_error_condition().category(), trov::windows_category());
}

TEST(WindowsErrors, AnErrorNamesWhatFailedThenTheSystemsWords) {
  const std::system_error e = trov::windows_error(ERROR_FILE_NOT_FOUND, "cannot start C:\\x.exe");
  // std::system_error joins the given text and the category's message with ": ", so the context
  // comes first.
  EXPECT_EQ(std::string(e.what()), "cannot start C:\\x.exe: " + system_text(ERROR_FILE_NOT_FOUND) + " (os error 2)");
  EXPECT_STREQ(e.code().category().name(), "windows");
}

}  // namespace
}  // namespace error_windows_test
