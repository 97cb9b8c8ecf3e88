// A test runner with the command line and report of a Rust test binary.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trov::test {

// What kind of test an entry is.
enum class Kind { unit, integration };

// Where a test function's name stands: 1-based line, and the column span of
// the name (the end column one past its last character).
struct SourcePosition {
  std::string_view file;
  std::uint32_t line;
  std::uint32_t column;
  std::uint32_t end_column;
};

// One test of a table.
struct Entry {
  std::string_view name;
  bool ignored;
  std::string_view ignore_reason;
  bool should_abort;
  Kind kind;
  SourcePosition position;
  void (*body)();
};

// An assertion failure: the runner reports its message exactly as built,
// NUL bytes included. Any other exception fails the test too, reported as
// "error: " and its what().
class Failure : public std::runtime_error {
 public:
  explicit Failure(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
  // The whole message; what() would stop at its first NUL byte.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Where the runner writes, and whether its standard output is a terminal.
struct Console {
  std::ostream& out;
  std::ostream& err;
  bool out_is_terminal;
};

// Runs the tests of `table` selected by `args` (the program's arguments,
// without the program name) and returns the exit status: 0 when every
// selected test passed, 101 when one failed or the options were invalid.
// `suite` names the suite in machine-readable reports.
[[nodiscard]] int run(std::span<const Entry> table, const std::vector<std::string_view>& args,
                      const Console& console, std::string_view suite = "tests");

// Runs `table` with the process's command line on its standard streams.
[[nodiscard]] int main(std::span<const Entry> table, int argc, char** argv);

// Makes the source position of a test whose name `name` stands at `line`
// starting at `column`.
[[nodiscard]] constexpr SourcePosition position_of(std::string_view file, std::uint32_t line,
                                                   std::uint32_t column, std::string_view name) {
  return {file, line, column, column + static_cast<std::uint32_t>(name.size())};
}

}  // namespace trov::test

// Defines a test function `name` and records where its name stands, for the
// report's file:line:col. Use at the start of a line.
#define TROV_TEST(name)                                                                   \
  void name();                                                                            \
  inline constexpr ::trov::test::SourcePosition name##_position =                         \
      ::trov::test::position_of(__FILE__, __LINE__, sizeof("TROV_TEST("), #name);         \
  void name()

// A table entry for a test defined with TROV_TEST, registered as an
// integration test that is not ignored and passes when its body returns.
#define TROV_INTEGRATION_TEST_ENTRY(name) \
  ::trov::test::Entry { #name, false, {}, false, ::trov::test::Kind::integration, name##_position, &(name) }
