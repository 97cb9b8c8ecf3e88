#include "runner/options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trov/utf8.hpp"

namespace trov::test::detail {
namespace {

constexpr std::string_view kUsage =
    "Usage: {program} [OPTIONS] [FILTERS...]\n"
    "\n"
    "Runs the tests whose names contain any FILTER (all tests when none is given).\n"
    "\n"
    "Options:\n"
    "        --include-ignored\n"
    "                        Run ignored and not ignored tests\n"
    "        --ignored       Run only ignored tests\n"
    "        --test          Run tests (the default; accepted for compatibility)\n"
    "        --list          List all tests, one 'NAME: test' line each\n"
    "        --exact         Match FILTERS and --skip exactly, not as substrings\n"
    "        --skip FILTER   Skip tests whose names contain FILTER (repeatable)\n"
    "        --test-threads N\n"
    "                        Number of threads used for running tests in\n"
    "                        parallel (default: the processors this process may\n"
    "                        run on)\n"
    "    -q, --quiet         Display one character per test instead of one line\n"
    "                        (alias of --format terse)\n"
    "        --format pretty|terse|json|junit\n"
    "                        Configure formatting of output: pretty = one line\n"
    "                        per test; terse = one character per test; json =\n"
    "                        one JSON event per line; junit = a JUnit XML\n"
    "                        document on standard output\n"
    "        --junit PATH    Also write a JUnit XML report to PATH\n"
    "        --color auto|always|never\n"
    "                        Colour the report: auto = colour when standard\n"
    "                        output is a terminal (the default)\n"
    "        --report-time   Show the time each test took\n"
    "        --timeout SECS  End a child process that a test runs once it has\n"
    "                        run for SECS seconds (a decimal number), with\n"
    "                        everything it started, and fail the test with\n"
    "                        what the child printed (default: no limit)\n"
    "        --no-tests fail|warn|pass\n"
    "                        What to do when FILTERS, --skip or --ignored\n"
    "                        select no test: fail = an error, exit status 101;\n"
    "                        warn = a warning on standard error, exit status 0\n"
    "                        (the default); pass = exit status 0, silently\n"
    "        --keep-failed   Keep the temporary home of each failed test as its\n"
    "                        tool left it, with a kit beside it (HOME.kit: the\n"
    "                        input, the files the test wrote, and a script that\n"
    "                        reruns the tool from them); the report gives both\n"
    "                        paths. They stay until removed by hand (rm -rf\n"
    "                        HOME HOME.kit): no later run removes them\n"
    "        --shuffle       Run tests in random order; the seed is printed\n"
    "        --shuffle-seed SEED\n"
    "                        Run tests in the random order given by SEED\n"
    "        --show-output   Show captured output of successful tests (the\n"
    "                        tests print nothing of their own)\n"
    "        --nocapture, --no-capture\n"
    "                        Do not capture test output (accepted; nothing is\n"
    "                        captured)\n"
    "    -h, --help          Display this message\n"
    "\n"
    "Documentation: README.md and docs/ in the source tree of the auto-pick suite\n";

}  // namespace

std::string usage(std::string_view program) {
  std::string text(kUsage);
  text.replace(text.find("{program}"), 9, program);
  return text;
}

namespace {

std::size_t parse_count(std::string_view option, std::string_view value) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n == 0) {
    throw UsageError{"argument for " + std::string(option) + " must be a number > 0, got '" +
                     std::string(value) + "'"};
  }
  return n;
}

// A decimal number, optionally with a fraction and an exponent ("2", "0.25",
// "1.5e2"), as whole nanoseconds, rounded down; nullopt when it is not one
// or exceeds `limit_seconds`. Exact and independent of the locale, which
// floating-point parsing is not everywhere.
std::optional<std::uint64_t> decimal_nanoseconds(std::string_view text, std::uint64_t limit_seconds) {
  std::string digits;  // significant digits, leading zeros dropped
  std::int64_t point = 0;  // where the decimal point stands after `digits`' first digit
  std::size_t i = 0;
  bool any = false;
  bool fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !fraction) {
      fraction = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any = true;
    if (digits.empty() && c == '0') {
      if (fraction) --point;
      continue;
    }
    if (digits.size() < 64) {
      digits += c;
      if (!fraction) ++point;
    } else if (!fraction) {
      ++point;  // digits past the 64th only scale the number
    }
  }
  if (!any) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t exponent = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000);
    }
    point += negative ? -exponent : exponent;
  }
  if (i != text.size()) return std::nullopt;
  if (digits.empty()) return 0;
  // The value is 0.DIGITS x 10^point; in nanoseconds the point moves 9 on.
  const std::int64_t whole = point + 9;
  if (point > 9) return std::nullopt;  // at least 10^9 s, past any limit here
  std::uint64_t ns = 0;
  for (std::int64_t k = 0; k < whole; ++k) {
    const auto at = static_cast<std::size_t>(k);
    ns = ns * 10 + (at < digits.size() ? static_cast<std::uint64_t>(digits[at] - '0') : 0U);
  }
  const bool rest = whole < 0 ? true : static_cast<std::size_t>(whole) < digits.size();
  const std::uint64_t limit = limit_seconds * 1'000'000'000ULL;
  if (ns > limit || (ns == limit && rest)) return std::nullopt;
  return ns;
}

std::chrono::nanoseconds parse_seconds(std::string_view option, std::string_view value) {
  // A year is far beyond any useful limit.
  const std::optional<std::uint64_t> ns = decimal_nanoseconds(value, 31'536'000);
  if (!ns || *ns == 0) {
    throw UsageError{"argument for " + std::string(option) + " must be a number of seconds > 0, got '" +
                     std::string(value) + "'"};
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(*ns));
}

std::uint64_t parse_seed(std::string_view value) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) {
    throw UsageError{"argument for --shuffle-seed must be a number, got '" + std::string(value) + "'"};
  }
  return n;
}

}  // namespace

Options parse_options(const std::vector<std::string_view>& args) {
  Options o;
  bool quiet = false;
  std::optional<Format> format;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      for (++i; i < args.size(); ++i) o.filters.emplace_back(args[i]);
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      o.filters.emplace_back(arg);
      continue;
    }
    std::optional<std::string_view> inline_value;
    if (arg.starts_with("--")) {
      if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    auto value = [&]() -> std::string_view {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError{"Argument to option '" + std::string(arg) + "' missing"};
      return args[++i];
    };
    auto flag = [&] {
      if (inline_value) throw UsageError{"Option '" + std::string(arg) + "' does not take an argument"};
    };
    if (arg == "-h" || arg == "--help") {
      flag();
      o.help = true;
    } else if (arg == "--list") {
      flag();
      o.list = true;
    } else if (arg == "--exact") {
      flag();
      o.exact = true;
    } else if (arg == "--skip") {
      o.skips.emplace_back(value());
    } else if (arg == "--test-threads") {
      o.threads = parse_count("--test-threads", value());
    } else if (arg == "-q" || arg == "--quiet") {
      flag();
      quiet = true;
    } else if (arg == "--format") {
      const std::string_view v = value();
      if (v == "pretty") {
        format = Format::pretty;
      } else if (v == "terse") {
        format = Format::terse;
      } else if (v == "json") {
        format = Format::json;
      } else if (v == "junit") {
        format = Format::junit;
      } else {
        throw UsageError{"argument for --format must be pretty, terse, json or junit (was " + std::string(v) +
                         ")"};
      }
    } else if (arg == "--color") {
      const std::string_view v = value();
      if (v == "auto") {
        o.color = Color::automatic;
      } else if (v == "always") {
        o.color = Color::always;
      } else if (v == "never") {
        o.color = Color::never;
      } else {
        throw UsageError{"argument for --color must be auto, always, or never (was " + std::string(v) + ")"};
      }
    } else if (arg == "--no-tests") {
      const std::string_view v = value();
      if (v == "fail") {
        o.no_tests = NoTests::fail;
      } else if (v == "warn") {
        o.no_tests = NoTests::warn;
      } else if (v == "pass") {
        o.no_tests = NoTests::pass;
      } else {
        throw UsageError{"argument for --no-tests must be fail, warn or pass (was " + std::string(v) + ")"};
      }
    } else if (arg == "--junit") {
      o.junit_path = std::string(value());
    } else if (arg == "--ignored") {
      flag();
      o.ignored_only = true;
    } else if (arg == "--include-ignored") {
      flag();
      o.include_ignored = true;
    } else if (arg == "--report-time") {
      flag();
      o.report_time = true;
    } else if (arg == "--shuffle") {
      flag();
      o.shuffle = true;
    } else if (arg == "--keep-failed") {
      flag();
      o.keep_failed = true;
    } else if (arg == "--timeout") {
      o.timeout = parse_seconds("--timeout", value());
    } else if (arg == "--shuffle-seed") {
      o.shuffle_seed = parse_seed(value());
    } else if (arg == "--show-output" || arg == "--nocapture" || arg == "--no-capture" || arg == "--test") {
      flag();
    } else {
      throw UsageError{"Unrecognized option: '" + std::string(arg) + "'"};
    }
  }
  if (o.ignored_only && o.include_ignored) {
    throw UsageError{"the options --ignored and --include-ignored conflict"};
  }
  if (quiet && format && *format != Format::terse) {
    throw UsageError{"the options --quiet and --format conflict"};
  }
  o.format = quiet ? Format::terse : format.value_or(Format::pretty);
  return o;
}

namespace {

bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

}  // namespace

bool selected(const Entry& e, const Options& o) {
  if (!o.filters.empty() &&
      std::none_of(o.filters.begin(), o.filters.end(), [&](const auto& f) { return matches(e.name, f, o.exact); })) {
    return false;
  }
  if (std::any_of(o.skips.begin(), o.skips.end(), [&](const auto& s) { return matches(e.name, s, o.exact); })) {
    return false;
  }
  if (o.ignored_only && !e.ignored) return false;
  return true;
}

namespace {

// `text` in quotes, valid UTF-8 whatever bytes the command line held.
std::string quoted(const std::string& text) {
  if (is_valid_utf8(text)) return '\'' + text + '\'';
  return '\'' + std::string(decode_utf8_lossy(ByteBuffer(text)).view()) + '\'';
}

}  // namespace

std::optional<EmptySelection> empty_selection(const Options& o, std::size_t tests) {
  if (o.no_tests == NoTests::pass) return std::nullopt;
  // The options that did the selecting, as they were given.
  std::vector<std::string> parts;
  if (!o.filters.empty()) {
    std::string filters = o.filters.size() == 1 ? "the filter " : "the filters ";
    for (std::size_t i = 0; i < o.filters.size(); ++i) filters += (i == 0 ? "" : ", ") + quoted(o.filters[i]);
    parts.push_back(std::move(filters));
  }
  for (const std::string& s : o.skips) parts.push_back("--skip " + quoted(s));
  if (o.ignored_only) parts.emplace_back("--ignored");
  std::string text = "no test matches";
  if (parts.empty()) {
    text += ": there are no tests";
  } else {
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? " " : " and ") + parts[i];
    if (o.exact) text += " (--exact)";
    text += "; " + std::to_string(tests) + (tests == 1 ? " test" : " tests") + " filtered out";
  }
  return EmptySelection{std::move(text), o.no_tests == NoTests::fail};
}

}  // namespace trov::test::detail
