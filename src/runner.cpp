/*
 * Runs a table of test entries as the command line asks and reports outcomes as they arrive. main
 * turns the process arguments into views and a program name; run parses them, then prints help,
 * lists the selected tests or executes them. Worker threads take entries from a shared index,
 * run_one turns what a body does into a Result, and one mutex guards both the Reporter and the
 * result vector. Once the workers are joined, the results feed the summary, the optional JUnit
 * file and the exit status, 0 or 101.
 */
#include "trov/runner.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "platform.hpp"
#include "trov/byte_buffer.hpp"
#include "trov/utf8.hpp"

namespace trov::test {
namespace {

using Clock = std::chrono::steady_clock;

enum class Format { pretty, terse, json, junit };
enum class Color { automatic, always, never };

// What parse hands to run. With threads unset, run uses the hardware thread count. A shuffle_seed
// is enough to shuffle by itself; shuffle without a seed makes run draw one.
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
  std::optional<std::uint64_t> shuffle_seed;
  std::optional<std::size_t> threads;
  Format format = Format::pretty;
  Color color = Color::automatic;
  std::optional<std::string> junit_path;
};

// {program} is a placeholder that run replaces once with the program name.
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
    "                        parallel (default: the machine's hardware threads)\n"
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
    "        --shuffle       Run tests in random order; the seed is printed\n"
    "        --shuffle-seed SEED\n"
    "                        Run tests in the random order given by SEED\n"
    "        --show-output   Show captured output of successful tests (the\n"
    "                        tests print nothing of their own)\n"
    "        --nocapture, --no-capture\n"
    "                        Do not capture test output (accepted; nothing is\n"
    "                        captured)\n"
    "    -h, --help          Display this message\n";

// Thrown by parse and its helpers and caught in run, which prints the message and returns 101. It
// does not derive from std::exception, so a handler for that type would not catch it.
struct UsageError {
  std::string message;
};

// Accepts a value only when from_chars consumes all of it without error: "8" gives 8, while "8x"
// stops at the x and is rejected, as are an empty value, a sign, an overflow and 0.
std::size_t parse_count(std::string_view option, std::string_view value) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n == 0) {
    throw UsageError{"argument for " + std::string(option) + " must be a number > 0, got '" +
                     std::string(value) + "'"};
  }
  return n;
}

// Follows the same whole-value rule as parse_count but lets 0 through, which is a valid seed. A
// number that does not fit in 64 bits is an error; it does not wrap.
std::uint64_t parse_seed(std::string_view value) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) {
    throw UsageError{"argument for --shuffle-seed must be a number, got '" + std::string(value) + "'"};
  }
  return n;
}

// Walks the arguments once, left to right. The index i is shared with the value lambda, which
// moves it past an option's argument. Filters and skips accumulate, while for other repeated
// options that take a value the last one wins.
Options parse(const std::vector<std::string_view>& args) {
  Options o;
  bool quiet = false;
  // Kept apart from o.format so that the check after the loop can tell an explicit --format pretty
  // from the default.
  std::optional<Format> format;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      // Everything after -- is a filter, which lets a filter begin with a dash.
      for (++i; i < args.size(); ++i) o.filters.emplace_back(args[i]);
      break;
    }
    // An empty argument and a lone "-" are too short to be options and count as filters.
    if (arg.size() < 2 || arg[0] != '-') {
      o.filters.emplace_back(arg);
      continue;
    }
    std::optional<std::string_view> inline_value;
    // Splits "--format=json" at the first '=' into "--format" and the inline value "json"; later
    // '=' signs stay in the value. Short options are not split, so "-q=x" ends up unrecognized.
    if (arg.starts_with("--")) {
      if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    // An inline value wins; otherwise the next argument is consumed whatever it looks like, so
    // "--skip --list" skips tests matching "--list". A call may advance i, so a branch must call
    // this once and keep the result.
    auto value = [&]() -> std::string_view {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError{"Argument to option '" + std::string(arg) + "' missing"};
      return args[++i];
    };
    // Options that take no value call this so that "--list=x" is an error and the "x" is not
    // silently dropped.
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
    } else if (arg == "--shuffle-seed") {
      o.shuffle_seed = parse_seed(value());
    } else if (arg == "--show-output" || arg == "--nocapture" || arg == "--no-capture" || arg == "--test") {
      flag();
    } else {
      throw UsageError{"Unrecognized option: '" + std::string(arg) + "'"};
    }
  }
  // Conflicts are judged after the loop, so the order in which the options were given does not
  // matter.
  if (o.ignored_only && o.include_ignored) {
    throw UsageError{"the options --ignored and --include-ignored conflict"};
  }
  // Quiet means terse, so -q together with --format terse agrees and only another format
  // conflicts.
  if (quiet && format && *format != Format::terse) {
    throw UsageError{"the options --quiet and --format conflict"};
  }
  o.format = quiet ? Format::terse : format.value_or(Format::pretty);
  return o;
}

// In substring mode an empty pattern is found at position 0 of every name and so matches
// everything; in exact mode it matches only an empty name.
bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

// A test must match at least one filter, if there are filters, and no skip, so a skip beats a
// filter. Ignored tests pass here even without an ignore option: run_one then reports them as
// ignored without running them.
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

enum class Outcome { ok, failed, ignored };

// entry points into the table given to run, which must outlive the results. message is empty
// unless the outcome is failed, and seconds is 0 for an ignored test. run_one fills the fields by
// position, so their order matters.
struct Result {
  const Entry* entry;
  Outcome outcome;
  std::string message;  // failure text, valid UTF-8
  double seconds;
};

// Decodes an exception message for the report: what() may carry any bytes.
std::string readable(std::string_view bytes) {
  const ByteBuffer text = decode_utf8_lossy(ByteBuffer(bytes));
  return std::string(text.view());
}

// Turns whatever the body throws into a failure text, because an exception leaving a worker thread
// would terminate the process.
Result run_one(const Entry& entry, bool run_ignored) {
  if (entry.ignored && !run_ignored) return {&entry, Outcome::ignored, {}, 0.0};
  const auto start = Clock::now();
  std::optional<std::string> failure;
  try {
    entry.body();
  } catch (const Failure& f) {
    failure = readable(f.message());
  } catch (const std::exception& e) {
    failure = "error: " + readable(e.what());
  } catch (...) {
    failure = "error: the test threw an exception that is not a std::exception";
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The expectation is inverted here: any exception counts as the abort and its text is dropped,
  // while a body that returns normally fails.
  if (entry.should_abort) {
    if (failure) return {&entry, Outcome::ok, {}, seconds};
    return {&entry, Outcome::failed, "note: test did not abort as expected", seconds};
  }
  if (failure) return {&entry, Outcome::failed, std::move(*failure), seconds};
  return {&entry, Outcome::ok, {}, seconds};
}

// Two decimals for the summary line: 1.5 becomes "1.50s".
std::string seconds_text(double s) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(2) << s << 's';
  return out.str();
}

// Three decimals for single tests, which are often short: 0.004 becomes "0.004s", where two
// decimals would show "0.00s".
std::string exec_time_text(double s) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3) << s << 's';
  return out.str();
}

// Gives file:line:column, as in "a.cpp:12:5".
std::string location(const Entry& e) {
  return std::string(e.position.file) + ':' + std::to_string(e.position.line) + ':' +
         std::to_string(e.position.column);
}

// Characters XML 1.0 cannot carry at all are shown as visible escapes; the
// rest is kept verbatim, with markup characters as entities.
std::string xml_escape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A continue inside this switch moves on to the next byte of the loop; only the default case
    // reaches the code below it.
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      // A double quote can end an attribute value but means nothing in element text, where it
      // stays as it is.
      case '"': out += attribute ? "&quot;" : "\""; continue;
      // XML parsers turn a literal newline or tab in an attribute into a space, so there both go
      // out as character references. In element text they survive as they are.
      case '\n': out += attribute ? "&#10;" : "\n"; continue;
      // Parsers turn a literal carriage return into a newline even in element text, so it is a
      // reference in both places.
      case '\r': out += "&#13;"; continue;
      case '\t': out += attribute ? "&#9;" : "\t"; continue;
      default: break;
    }
    if (c < 0x20U) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10U) out += kHex[c >> 4U];
      out += kHex[c & 0xFU];
      out += '}';
      continue;
    }
    // U+FFFE and U+FFFF are not XML characters either.
    if (c == 0xEFU && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBFU &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBEU || static_cast<unsigned char>(text[i + 2]) == 0xBFU)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xBEU ? "\\u{fffe}" : "\\u{ffff}";
      // The UTF-8 forms are EF BF BE and EF BF BF. Skipping two here, plus the loop's own step,
      // passes all three bytes.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// Builds the whole document in memory, with the cases in the order of results. The counts need a
// pass of their own because the testsuite tag that carries them comes before the cases.
std::string junit_document(std::string_view suite, const std::vector<Result>& results, double seconds) {
  std::size_t failures = 0;
  std::size_t skipped = 0;
  for (const Result& r : results) {
    failures += r.outcome == Outcome::failed ? 1 : 0;
    skipped += r.outcome == Outcome::ignored ? 1 : 0;
  }
  // Escaped once here because the suite name is written as name, as package and in every
  // classname.
  const std::string name = xml_escape(suite, true);
  std::ostringstream x;
  x << R"(<?xml version="1.0" encoding="UTF-8"?>)" << '\n'
    << "<testsuites>\n"
    << R"(<testsuite name=")" << name << R"(" package=")" << name << R"(" id="0" errors="0" failures=")"
    << failures << R"(" tests=")" << results.size() << R"(" skipped=")" << skipped << R"(" time=")"
    << std::fixed << std::setprecision(3) << seconds << "\">\n";
  for (const Result& r : results) {
    x << R"(<testcase classname=")" << name << R"(" name=")" << xml_escape(r.entry->name, true)
      << R"(" file=")" << xml_escape(r.entry->position.file, true) << R"(" line=")" << r.entry->position.line
      << R"(" time=")" << std::fixed << std::setprecision(3) << r.seconds << '"';
    if (r.outcome == Outcome::ok) {
      x << "/>\n";
    } else if (r.outcome == Outcome::ignored) {
      x << "><skipped/></testcase>\n";
    } else {
      // The attribute carries only the first line of the message; the element text carries the
      // location and the full message.
      x << R"(><failure type="assert" message=")" << xml_escape(first_line(r.message), true) << "\">"
        << xml_escape(location(*r.entry) + '\n' + r.message, false) << "</failure></testcase>\n";
    }
  }
  x << "</testsuite>\n</testsuites>\n";
  return x.str();
}

// Writes the report in the chosen format as results come in.
class Reporter {
 public:
  // Keeps references to the stream and the options and a view of the suite name, so all three must
  // outlive the reporter. It does no locking: run calls test_started and finished under its mutex,
  // and started and summary while no worker is running.
  Reporter(const Console& console, const Options& options, std::string_view suite)
      : out_(console.out),
        options_(options),
        suite_(suite),
        color_(options.color == Color::always ||
               (options.color == Color::automatic && console.out_is_terminal)) {}

  void started(std::size_t count, std::optional<std::uint64_t> seed) {
    switch (options_.format) {
      case Format::pretty:
      case Format::terse:
        // Printing the seed lets a random order be repeated with --shuffle-seed.
        if (seed) out_ << "shuffle seed: " << *seed << '\n';
        out_ << "\nrunning " << count << (count == 1 ? " test" : " tests") << '\n';
        break;
      case Format::json:
        // A braced list of pairs that each start with a string becomes a JSON object, and
        // ordered_json keeps the keys in the order written.
        out_ << nlohmann::ordered_json{{"type", "suite"}, {"event", "started"}, {"test_count", count}}.dump() << '\n';
        if (seed) out_ << nlohmann::ordered_json{{"type", "suite"}, {"event", "shuffled"}, {"seed", *seed}}.dump() << '\n';
        break;
      // JUnit output waits for summary, since its opening tag needs the totals.
      case Format::junit:
        break;
    }
    // Flushing after each event lets a reader follow the run live and keeps what was already
    // reported if a test kills the process.
    out_.flush();
  }

  // Only JSON has a start event. Ignored tests get one too, since run calls this before run_one
  // looks at their flag.
  void test_started(const Entry& e) {
    if (options_.format != Format::json) return;
    out_ << nlohmann::ordered_json{{"type", "test"}, {"event", "started"}, {"name", e.name}}.dump() << '\n';
    out_.flush();
  }

  void finished(const Result& r) {
    switch (options_.format) {
      case Format::pretty: {
        out_ << "test " << r.entry->name << " ... " << painted(r.outcome);
        if (options_.report_time && r.outcome != Outcome::ignored) out_ << " <" << exec_time_text(r.seconds) << '>';
        out_ << '\n';
        break;
      }
      case Format::terse: {
        const char* mark = r.outcome == Outcome::ok ? "." : r.outcome == Outcome::failed ? "F" : "i";
        out_ << paint(mark, r.outcome);
        // Breaks the row after every 88th mark. Marks are counted, not bytes, so colour codes do
        // not shorten a row.
        if (++terse_column_ % 88 == 0) out_ << '\n';
        break;
      }
      case Format::json: {
        nlohmann::ordered_json event{{"type", "test"}, {"name", r.entry->name}};
        event["event"] = r.outcome == Outcome::ok ? "ok" : r.outcome == Outcome::failed ? "failed" : "ignored";
        if (options_.report_time && r.outcome != Outcome::ignored) event["exec_time"] = r.seconds;
        // dump throws on a string that is not valid UTF-8, which is why run_one decodes messages
        // before they get here.
        if (r.outcome == Outcome::failed) event["stdout"] = failure_block(r);
        out_ << event.dump() << '\n';
        break;
      }
      case Format::junit:
        break;
    }
    out_.flush();
  }

  void summary(const std::vector<Result>& results, std::size_t filtered_out, double seconds) {
    // These pointers refer to elements of results, which must not change while the summary is
    // written.
    std::vector<const Result*> failed;
    std::size_t passed = 0;
    std::size_t ignored = 0;
    for (const Result& r : results) {
      if (r.outcome == Outcome::failed) failed.push_back(&r);
      passed += r.outcome == Outcome::ok ? 1 : 0;
      ignored += r.outcome == Outcome::ignored ? 1 : 0;
    }
    // Results arrive in finishing order; sorting by name keeps the failure list independent of
    // thread timing.
    std::sort(failed.begin(), failed.end(), [](const Result* a, const Result* b) { return a->entry->name < b->entry->name; });
    const bool ok = failed.empty();
    switch (options_.format) {
      case Format::terse:
        // Ends the row of marks, then shares the pretty summary.
        out_ << '\n';
        [[fallthrough]];
      case Format::pretty:
        if (!ok) {
          out_ << "\nfailures:\n\n";
          for (const Result* r : failed) out_ << failure_block(*r) << '\n';
          out_ << "failures:\n";
          for (const Result* r : failed) out_ << "    " << r->entry->name << '\n';
        }
        out_ << "\ntest result: " << paint(ok ? "ok" : "FAILED", ok ? Outcome::ok : Outcome::failed) << ". "
             << passed << " passed; " << failed.size() << " failed; " << ignored << " ignored; 0 measured; "
             << filtered_out << " filtered out; finished in " << seconds_text(seconds) << "\n\n";
        break;
      case Format::json:
        out_ << nlohmann::ordered_json{{"type", "suite"},
                               {"event", ok ? "ok" : "failed"},
                               {"passed", passed},
                               {"failed", failed.size()},
                               {"ignored", ignored},
                               {"measured", 0},
                               {"filtered_out", filtered_out},
                               {"exec_time", seconds}}
                    .dump()
             << '\n';
        break;
      case Format::junit:
        out_ << junit_document(suite_, results, seconds);
        break;
    }
    out_.flush();
  }

 private:
  // The header names the test and where it is defined, so editors can jump there.
  static std::string failure_block(const Result& r) {
    return "---- " + std::string(r.entry->name) + " at " + location(*r.entry) + " ----\n" + r.message + '\n';
  }

  // Wraps the text in a colour code and a reset: green for ok, red for failed, yellow for ignored.
  // Without the reset the colour would spill onto later output.
  std::string paint(std::string_view text, Outcome outcome) const {
    if (!color_) return std::string(text);
    const char* code = outcome == Outcome::ok ? "\x1b[32m" : outcome == Outcome::failed ? "\x1b[31m" : "\x1b[33m";
    return code + std::string(text) + "\x1b[0m";
  }

  std::string painted(Outcome outcome) const {
    return paint(outcome == Outcome::ok ? "ok" : outcome == Outcome::failed ? "FAILED" : "ignored", outcome);
  }

  std::ostream& out_;
  const Options& options_;
  std::string_view suite_;
  bool color_;
  std::size_t terse_column_ = 0;
};

// Applies the same selection as a run but starts no test, and keeps table order because run
// shuffles only after the listing branch has returned.
void list(std::span<const Entry> table, const Options& o, std::ostream& out) {
  std::size_t count = 0;
  for (const Entry& e : table) {
    if (!selected(e, o)) continue;
    ++count;
    if (o.format == Format::json) {
      out << nlohmann::ordered_json{{"type", "test"},
                            {"event", "discovered"},
                            {"name", e.name},
                            {"ignore", e.ignored},
                            {"source_path", e.position.file},
                            {"start_line", e.position.line},
                            {"start_col", e.position.column},
                            {"end_line", e.position.line},
                            {"end_col", e.position.end_column}}
                 .dump()
          << '\n';
    } else {
      out << e.name << ": test\n";
    }
  }
  // The total is for the pretty format alone, so the other formats hold nothing but one line per
  // test.
  if (o.format == Format::pretty) out << '\n' << count << (count == 1 ? " test" : " tests") << ", 0 benchmarks\n";
  out.flush();
}

}  // namespace

// Returns 0 for help, a listing or a run without failures, and 101 for bad arguments, a failed
// test or a JUnit file that cannot be written. Help wins over --list, and both return before any
// test starts.
int run(std::span<const Entry> table, const std::vector<std::string_view>& args, const Console& console,
        std::string_view suite) {
  Options options;
  try {
    options = parse(args);
  } catch (const UsageError& e) {
    console.err << "error: " << e.message << "\n\nTry '--help' for more information.\n";
    console.err.flush();
    return 101;
  }
  if (options.help) {
    std::string usage(kUsage);
    // 9 is the length of "{program}", so the two must change together. The placeholder must stay
    // in kUsage, since replace throws when find gives npos.
    usage.replace(usage.find("{program}"), 9, suite);
    console.out << usage;
    console.out.flush();
    return 0;
  }
  if (options.list) {
    list(table, options, console.out);
    return 0;
  }

  std::vector<const Entry*> chosen;
  for (const Entry& e : table) {
    if (selected(e, options)) chosen.push_back(&e);
  }
  // With 10 entries and 7 chosen this gives 3. Under --ignored, the tests that are not ignored
  // count as filtered out as well.
  const std::size_t filtered_out = table.size() - chosen.size();
  std::optional<std::uint64_t> seed = options.shuffle_seed;
  if (options.shuffle && !seed) seed = std::random_device{}();
  if (seed) {
    // A seed repeats an order only for the same selection, table order and standard library, as
    // std::shuffle leaves its use of the generator to the library.
    std::mt19937_64 rng(*seed);
    std::shuffle(chosen.begin(), chosen.end(), rng);
  }

  Reporter reporter(console, options, suite);
  reporter.started(chosen.size(), seed);
  const auto start = Clock::now();

  std::vector<Result> results;
  results.reserve(chosen.size());
  std::mutex report_mutex;
  std::atomic<std::size_t> next{0};
  // next++ hands each index to exactly one worker. With 3 tests and 2 workers, 0, 1 and 2 go out
  // once each, then 3 and 4 end the two loops.
  auto worker = [&] {
    for (std::size_t i = next++; i < chosen.size(); i = next++) {
      {
        // Released before the body runs; holding it longer would make the tests run one at a time.
        const std::lock_guard lock(report_mutex);
        reporter.test_started(*chosen[i]);
      }
      Result r = run_one(*chosen[i], options.include_ignored || options.ignored_only);
      // Covers both the report and the push_back. Reporting comes first because the move below may
      // empty the message.
      const std::lock_guard lock(report_mutex);
      reporter.finished(r);
      results.push_back(std::move(r));
    }
  };
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const std::size_t hardware = std::max(1U, std::thread::hardware_concurrency());
  // Threads beyond the number of tests would have nothing to do: 8 asked for with 3 tests gives 3.
  // With no tests, one worker starts and leaves at once.
  const std::size_t threads = std::min(options.threads.value_or(hardware), std::max<std::size_t>(chosen.size(), 1));
  {
    // The jthreads join when this block closes. The code after it reads results without the lock
    // and takes the total time, so it must stay outside the block.
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  reporter.summary(results, filtered_out, seconds);

  const bool all_passed =
      std::none_of(results.begin(), results.end(), [](const Result& r) { return r.outcome == Outcome::failed; });
  if (options.junit_path) {
    // Binary mode keeps the newlines as written on platforms that would translate them.
    std::ofstream file(platform::text_path(*options.junit_path), std::ios::binary | std::ios::trunc);
    file << junit_document(suite, results, seconds);
    // Closing writes out the last buffered bytes, so the check has to come after it. A failed open
    // or write also leaves the stream in an error state, so one check covers all three steps.
    file.close();
    if (!file) {
      console.err << "error: cannot write the JUnit report to " << *options.junit_path << '\n';
      return 101;
    }
  }
  return all_passed ? 0 : 101;
}

// args and program are views into arguments, so that vector has to live until run returns.
int main(std::span<const Entry> table, int argc, char** argv) try {
  const std::vector<std::string> arguments = platform::arguments(argc, argv);
  std::vector<std::string_view> args;
  for (std::size_t i = 1; i < arguments.size(); ++i) args.emplace_back(arguments[i]);
  std::string_view program = !arguments.empty() ? std::string_view(arguments[0]) : std::string_view("tests");
  // Reduces the path to a bare suite name: "build/unit.exe" becomes "unit.exe" and then "unit"
  // where '/' is a separator and ".exe" the suffix.
  if (const std::size_t slash = program.find_last_of(platform::kPathSeparators); slash != std::string_view::npos) {
    program.remove_prefix(slash + 1);
  }
  if (program.ends_with(platform::kExecutableSuffix)) program.remove_suffix(platform::kExecutableSuffix.size());
  const Console console{std::cout, std::cerr, platform::prepare_report_streams()};
  return run(table, args, console, program);
} catch (const std::exception& e) {
  // Out of memory or a broken console: still exit the way a failed run does.
  static_cast<void>(std::fprintf(stderr, "error: the test runner failed: %s\n", e.what()));
  return 101;
}

}  // namespace trov::test
