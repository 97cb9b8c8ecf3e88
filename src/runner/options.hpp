// The runner's command line: its options and which tests they select.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trov/runner.hpp"

namespace trov::test::detail {

// How the report is written.
enum class Format { pretty, terse, json, junit };
// When the report is coloured.
enum class Color { automatic, always, never };
// What a run does when its options select no test: it fails, passes with a
// warning, or passes silently.
enum class NoTests { fail, warn, pass };

// What the command line asked for.
struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  bool list = false;
  bool help = false;
  bool ignored_only = false;
  bool include_ignored = false;
  bool report_time = false;
  bool shuffle = false;
  bool keep_failed = false;
  std::optional<std::uint64_t> shuffle_seed;
  std::optional<std::size_t> threads;
  std::optional<std::chrono::nanoseconds> timeout;
  Format format = Format::pretty;
  Color color = Color::automatic;
  NoTests no_tests = NoTests::warn;
  std::optional<std::string> junit_path;
};

// What a run says of a selection that holds no test: "no test matches "
// and the options that selected, as valid UTF-8; with --no-tests=fail an
// error that fails the run, else a warning.
struct EmptySelection {
  std::string text;
  bool fails;
};

// An invalid command line, with the message that says why.
struct UsageError {
  std::string message;
};

// Reads the options; throws UsageError.
[[nodiscard]] Options parse_options(const std::vector<std::string_view>& args);

// The --help text for `program`.
[[nodiscard]] std::string usage(std::string_view program);

// Whether the options select entry `e`.
[[nodiscard]] bool selected(const Entry& e, const Options& o);

// What to say when the options select no test of a table of `tests`;
// nothing with --no-tests=pass.
[[nodiscard]] std::optional<EmptySelection> empty_selection(const Options& o, std::size_t tests);

}  // namespace trov::test::detail
