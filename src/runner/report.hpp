// What the runner reports and the reporters that write it, one per format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/options.hpp"
#include "trov/runner.hpp"

namespace trov::test::detail {

// How a selected test ended up.
enum class Outcome { ok, failed, ignored, interrupted, not_run };

// What a failure report adds after the message: the script that reruns the
// test's tool by hand, and what --keep-failed kept; all valid UTF-8, each
// empty when there is none.
struct Rerunning {
  std::string script;
  std::string kept_home;
  std::string kit;
  std::string kit_error;  // why the kit beside a kept home could not be written
};

// One selected test's result; the message of a failure is valid UTF-8.
struct Result {
  const Entry* entry;
  Outcome outcome;
  std::string message;
  double seconds;
  Rerunning rerun = {};
};

// The whole run, for the closing part of a report.
struct Summary {
  const std::vector<Result>& results;  // every selected test, run or not
  std::size_t filtered_out;
  double seconds;
  std::optional<std::string> stopped;  // why the run was cut short, if it was
  std::optional<EmptySelection> empty;  // what is said of a selection of no test
  std::span<const ReportProperty> properties;  // valid UTF-8
};

// Whether a run with this summary failed, its failures aside: it was cut
// short, or it selected no test under --no-tests=fail.
[[nodiscard]] inline bool failed_as_a_run(const Summary& s) noexcept {
  return s.stopped.has_value() || (s.empty && s.empty->fails);
}

// How many results of each outcome a run has.
struct Counts {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t interrupted = 0;
  std::size_t not_run = 0;
};
[[nodiscard]] Counts count(const std::vector<Result>& results) noexcept;

// The first line of a message, cut at a character boundary when long: a
// summary never needs the evidence.
[[nodiscard]] std::string_view headline(std::string_view message) noexcept;

// `value` with `digits` digits after the point, as "%.*f" in the C locale.
[[nodiscard]] std::string fixed_point(double value, int digits);

// "file:line:col" of the test's name.
[[nodiscard]] std::string location(const Entry& e);

// The failures sorted by name, as every report lists them.
[[nodiscard]] std::vector<const Result*> sorted_failures(const std::vector<Result>& results);

// Writes "---- NAME at LOCATION ----", the message and a line feed, without
// building them into one string.
void write_failure_block(Sink& out, const Result& r);

// The heading of the rerun script in a report, one line without its line feed.
[[nodiscard]] std::string_view rerun_heading();

// What follows the message of a failure in a report for people: the rerun
// script under its heading and the kept paths; empty when there is none.
[[nodiscard]] std::string rerun_text(const Rerunning& rerun);

// Writes `text` with JSON string escaping (no quotes around it).
void write_json_escaped(Sink& out, std::string_view text);

// Writes `text` escaped for XML; `attribute` also escapes quotes and line breaks.
void write_xml_escaped(Sink& out, std::string_view text, bool attribute);

// The JSON line for a test that --list --format json discovers.
[[nodiscard]] std::string json_discovered_event(const Entry& e);

// Writes the JUnit XML document of a run.
void write_junit(Sink& out, std::string_view suite, const Summary& summary);

// Writes the report as results come in; called under one lock.
class Reporter {
 public:
  Reporter() = default;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  virtual ~Reporter() = default;
  virtual void run_started(std::size_t count, std::optional<std::uint64_t> seed) = 0;
  virtual void test_started(const Entry& /*e*/) {}
  virtual void test_finished(const Result& r) = 0;
  virtual void run_finished(const Summary& s) = 0;
};

// The human-readable report: one line (pretty) or one character (terse) per test.
[[nodiscard]] std::unique_ptr<Reporter> make_human_reporter(Sink& out, bool terse, bool color, bool report_time);
// One JSON event per line, as libtest's json format; the first carries `properties` (valid UTF-8).
[[nodiscard]] std::unique_ptr<Reporter> make_json_reporter(Sink& out, bool report_time,
                                                           std::span<const ReportProperty> properties);
// A JUnit XML document at the end.
[[nodiscard]] std::unique_ptr<Reporter> make_junit_reporter(Sink& out, std::string_view suite);

}  // namespace trov::test::detail
