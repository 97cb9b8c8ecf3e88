// Running the selected tests: scheduling on worker threads, the stop that
// cuts a run short, and the closing report.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "platform.hpp"
#include "runner/junit_file.hpp"
#include "runner/notices.hpp"
#include "runner/options.hpp"
#include "runner/record.hpp"
#include "runner/report.hpp"
#include "trov/byte_buffer.hpp"
#include "trov/error.hpp"
#include "trov/process.hpp"
#include "trov/runner.hpp"
#include "trov/utf8.hpp"

namespace trov::test {
namespace {

using Clock = std::chrono::steady_clock;
using detail::Outcome;
using detail::Result;

// Worker threads that are joined when the scope ends, however it ends.
class JoinedThreads {
 public:
  JoinedThreads() = default;
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;
  // A std::thread destroyed while still joinable ends the process, so the joining has to happen
  // here, also when an exception leaves the scope.
  ~JoinedThreads() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  void reserve(std::size_t n) { threads_.reserve(n); }
  template <class F>
  void emplace_back(F&& f) {
    threads_.emplace_back(std::forward<F>(f));
  }
  [[nodiscard]] bool empty() const noexcept { return threads_.empty(); }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace

// what() gives just the headline, while message_ keeps the full text for take_message. The base is
// initialised before the member, so the headline is taken before the message is moved from.
Failure::Failure(std::string message)
    : std::runtime_error(std::string(detail::headline(message))), message_(std::move(message)) {}

void RunStop::request(int number) noexcept {
  // The first request wins: the exchange succeeds only while signal_ is still -1. After
  // request(0), a later request(2) changes nothing, so the reason first given for a stop stays.
  int none = -1;
  if (signal_.compare_exchange_strong(none, number)) source_.request_stop();
}

namespace {

// The report must be valid UTF-8; a message that already is stays where it is.
std::string readable(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  const ByteBuffer text = decode_utf8_lossy(ByteBuffer(bytes));
  return std::string(text.view());
}

// How a failure can be made again by hand, every text valid UTF-8; nothing
// when even that cannot be told.
detail::Rerunning rerunning(const detail::TestRecord& record) noexcept {
  try {
    detail::Rerunning r = record.rerunning();
    // The record's texts may hold any bytes. Should a conversion throw, the handler below gives up
    // all of them and returns an empty Rerunning, so the test's failure is still reported.
    for (std::string* text : {&r.script, &r.kept_home, &r.kit, &r.kit_error}) *text = readable(std::move(*text));
    return r;
  } catch (...) {
    return {};
  }
}

// Turns whatever the body throws into a Result. An ignored test returns before the clock and the
// record are made, so it costs nothing and shows a time of zero.
Result run_one(const Entry& entry, bool run_ignored, bool keep_failed, const RunLimits& limits) {
  if (entry.ignored && !run_ignored) return {&entry, Outcome::ignored, {}, 0.0};
  const auto start = Clock::now();
  std::optional<std::string> failure;
  std::optional<Outcome> stopped;
  // Made outside the try block, so that it is still alive when rerunning reads it after a failure.
  const detail::TestRecord record(entry, keep_failed);
  try {
    const RunLimitsScope scope(limits);
    entry.body();
  } catch (const Interrupted& e) {
    stopped = e.child_ended() ? Outcome::interrupted : Outcome::not_run;
  } catch (Failure& f) {
    failure = readable(f.take_message());
  } catch (const std::exception& e) {
    failure = "error: " + readable(e.what());
  } catch (...) {
    failure = "error: the test threw an exception that is not a std::exception";
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Checked before should_abort, so that a test cut short by a stop is not taken for one that
  // aborted as expected.
  if (stopped) return {&entry, *stopped, {}, seconds};
  // Here the verdict is turned round: a caught exception other than Interrupted makes the test ok
  // and its text is dropped, while a body that returns normally fails.
  if (entry.should_abort) {
    if (failure) return {&entry, Outcome::ok, {}, seconds};
    return {&entry, Outcome::failed, "note: test did not abort as expected", seconds};
  }
  if (failure) return {&entry, Outcome::failed, std::move(*failure), seconds, rerunning(record)};
  return {&entry, Outcome::ok, {}, seconds};
}


// A report writer that, once the output has failed, stops the run and
// writes nothing more.
class Reporting {
 public:
  // `broken_pipe`: the signal a reader that went away stands for, or 0.
  Reporting(std::unique_ptr<detail::Reporter> reporter, RunStop& stop, int broken_pipe)
      : reporter_(std::move(reporter)), stop_(stop), broken_pipe_(broken_pipe) {}

  template <class F>
  void operator()(F&& write) {
    if (failed_) return;
    try {
      std::forward<F>(write)(*reporter_);
    } catch (const std::system_error& e) {
      failed_ = true;
      error_ = e.code();
      // A reader that went away is an interruption; any other failure too,
      // but one that no signal names.
      stop_.request(broken_pipe_ != 0 && e.code() == std::errc::broken_pipe ? broken_pipe_ : 0);
      what_ = e.what();
    }
  }

  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] const std::string& what() const noexcept { return what_; }

 private:
  std::unique_ptr<detail::Reporter> reporter_;
  RunStop& stop_;
  int broken_pipe_;
  bool failed_ = false;
  std::error_code error_;
  std::string what_;
};

void say(Sink& err, std::string_view text) noexcept {
  try {
    err.write(text);
  } catch (...) {
    // Standard error itself is gone: nothing more can be said.
  }
}

std::string signal_text(int number) {
  const std::string name = platform::signal_name(number);
  // Without a name from the platform the number is shown, as in "signal 40".
  return name.empty() ? "signal " + std::to_string(number) : name;
}

}  // namespace

namespace {

// The listing is gathered first and written in one call. The closing count belongs to the pretty
// format alone, with the singular for one: "1 test, 0 benchmarks".
void list(std::span<const Entry> table, const detail::Options& o, Sink& out) {
  std::string text;
  std::size_t count = 0;
  for (const Entry& e : table) {
    if (!detail::selected(e, o)) continue;
    ++count;
    text += o.format == detail::Format::json ? detail::json_discovered_event(e) : std::string(e.name) + ": test\n";
  }
  if (o.format == detail::Format::pretty) {
    text += '\n' + std::to_string(count) + (count == 1 ? " test" : " tests") + ", 0 benchmarks\n";
  }
  out.write(text);
}

std::unique_ptr<detail::Reporter> make_reporter(const detail::Options& o, const Console& console,
                                                std::string_view suite,
                                                std::span<const ReportProperty> properties) {
  const bool color = o.color == detail::Color::always || (o.color == detail::Color::automatic && console.out_is_terminal);
  switch (o.format) {
    case detail::Format::json: return detail::make_json_reporter(console.out, o.report_time, properties);
    case detail::Format::junit: return detail::make_junit_reporter(console.out, suite);
    case detail::Format::terse: return detail::make_human_reporter(console.out, true, color, o.report_time);
    case detail::Format::pretty: break;
  }
  return detail::make_human_reporter(console.out, false, color, o.report_time);
}

// A selection that holds no test is never silent unless asked to be: it is
// said on standard error before the (empty) report, which says it too.
std::optional<detail::EmptySelection> tell_empty_selection(const detail::Options& o, std::size_t tests,
                                                           Sink& err) {
  std::optional<detail::EmptySelection> empty = detail::empty_selection(o, tests);
  if (empty) {
    say(err, empty->fails ? "error: " + empty->text + '\n'
                          : "warning: " + empty->text + " (--no-tests=fail makes this an error)\n");
  }
  return empty;
}

// The properties as the reports carry them: valid UTF-8, in texts of its own.
class ReadableProperties {
 public:
  explicit ReadableProperties(std::span<const ReportProperty> given) {
    texts_.reserve(given.size() * 2);  // never moved once viewed
    for (const ReportProperty& p : given) {
      texts_.push_back(readable(std::string(p.name)));
      texts_.push_back(readable(std::string(p.value)));
      properties_.push_back({texts_[texts_.size() - 2], texts_.back()});
    }
  }
  ReadableProperties(const ReadableProperties&) = delete;
  ReadableProperties& operator=(const ReadableProperties&) = delete;
  [[nodiscard]] std::span<const ReportProperty> view() const noexcept { return properties_; }

 private:
  std::vector<std::string> texts_;
  std::vector<ReportProperty> properties_;
};

}  // namespace

int run(std::span<const Entry> table, const std::vector<std::string_view>& args, const Console& console,
        std::string_view suite, const RunControl& control) {
  detail::Options options;
  try {
    options = detail::parse_options(args);
  } catch (const detail::UsageError& e) {
    say(console.err, "error: " + e.message + "\n\nTry '--help' for more information.\n");
    return 101;
  }
  std::optional<detail::JunitFile> junit;
  try {
    if (options.help) {
      console.out.write(detail::usage(suite));
      return 0;
    }
    if (options.list) {
      list(table, options, console.out);
      return 0;
    }
    if (options.junit_path) junit.emplace(*options.junit_path);
  } catch (const std::system_error& e) {
    say(console.err, std::string("error: ") + e.what() + '\n');
    return 101;
  }

  std::vector<const Entry*> chosen;
  for (const Entry& e : table) {
    if (detail::selected(e, options)) chosen.push_back(&e);
  }
  const std::size_t filtered_out = table.size() - chosen.size();
  const std::optional<detail::EmptySelection> empty =
      chosen.empty() ? tell_empty_selection(options, table.size(), console.err) : std::nullopt;
  const ReadableProperties readable_properties(control.properties);
  const std::span<const ReportProperty> properties = readable_properties.view();
  std::optional<std::uint64_t> seed = options.shuffle_seed;
  if (options.shuffle && !seed) seed = std::random_device{}();
  if (seed) {
    std::mt19937_64 rng(*seed);
    std::shuffle(chosen.begin(), chosen.end(), rng);
  }

  RunStop own_stop;
  RunStop& stop = control.stop != nullptr ? *control.stop : own_stop;
  const RunLimits limits{stop.token(), options.timeout};
  const bool run_ignored = options.include_ignored || options.ignored_only;

  std::optional<TempDirJanitor> own_janitor;
  TempDirJanitor& janitor = control.janitor != nullptr ? *control.janitor : own_janitor.emplace();

  std::mutex report_mutex;
  const int broken_pipe = control.broken_pipe_interrupts ? platform::broken_pipe_signal() : 0;
  Reporting report(make_reporter(options, console, suite, properties), stop, broken_pipe);
  report([&](detail::Reporter& r) { r.run_started(chosen.size(), seed); });
  const auto start = Clock::now();

  std::vector<Result> results;
  results.reserve(chosen.size());
  std::vector<bool> done(chosen.size(), false);
  std::atomic<std::size_t> next{0};
  // Said once a run, under the report's lock.
  bool said_untold = false;
  {
    detail::SlowNotices notices(console.err, report_mutex, control.slow_notice);
    // The workers still at work, and this thread until it has made them:
    // the last one out ends the notices.
    std::atomic<std::size_t> working{1};
    const auto leave = [&] {
      if (--working == 0) notices.quit();
    };
    auto worker = [&] {
      const TempDirJanitor::Scope tidy(janitor);
      while (!stop.requested()) {
        const std::size_t i = next++;
        if (i >= chosen.size()) break;
        {
          const std::lock_guard lock(report_mutex);
          report([&](detail::Reporter& r) { r.test_started(*chosen[i]); });
        }
        RunWatch watch;
        RunLimits watched = limits;
        watched.watch = &watch;
        detail::TestPhase phase(*chosen[i]);
        notices.started(*chosen[i], &watch, &phase);
        Result r = [&] {
          const detail::TestPhase::Scope in_phase(phase);
          return run_one(*chosen[i], run_ignored, options.keep_failed, watched);
        }();
        notices.finished(*chosen[i]);
        const std::lock_guard lock(report_mutex);
        report([&](detail::Reporter& rep) { rep.test_finished(r); });
        results.push_back(std::move(r));
        done[i] = true;
        // What the test's home found of an earlier run that would not go.
        for (const std::string& note : janitor.take_notes()) say(console.err, note + '\n');
        // What a tool left that could not be told apart, and so runs on.
        if (const std::optional<std::string> untold = platform::take_untold_note(); untold && !said_untold) {
          say(console.err, *untold + '\n');
          said_untold = true;
        }
        // What a tool left that would not end.
        for (const std::string& note : platform::take_left_running_notes()) say(console.err, note + '\n');
      }
    };
    const unsigned usable = platform::usable_processors();
    const std::size_t processors = std::max(1U, usable != 0 ? usable : std::thread::hardware_concurrency());
    const std::size_t threads =
        std::min(options.threads.value_or(processors), std::max<std::size_t>(chosen.size(), 1));
    JoinedThreads pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      ++working;
      try {
        pool.emplace_back([&] {
          worker();
          leave();
        });
      } catch (const std::system_error&) {
        // Out of threads (ulimit -u, address space): the ones there are
        // share the work, and with none this thread does it.
        --working;
        break;
      }
    }
    if (pool.empty()) {
      worker();
    } else {
      // This thread has nothing else to do while the workers run: it says
      // the notices, which spares a thread of their own.
      leave();
      notices.watch();
    }
  }
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (!done[i]) results.push_back({chosen[i], Outcome::not_run, {}, 0.0});
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::optional<std::string> stopped;
  if (stop.requested()) {
    if (stop.signal() != 0 && stop.signal() == broken_pipe) {
      stopped = "interrupted by " + signal_text(stop.signal()) + ": standard output was closed";
    } else if (stop.signal() != 0) {
      stopped = "interrupted by " + signal_text(stop.signal());
    } else if (report.failed()) {
      stopped = "stopped: " + report.what();
    } else {
      stopped = "stopped";
    }
  }
  const detail::Summary summary{results, filtered_out, seconds, stopped, empty, properties};
  report([&](detail::Reporter& r) { r.run_finished(summary); });
  // The verdict is settled, but a report that did not arrive whole is a
  // failed run whatever the tests did: its reader would take a cut report
  // for the whole one, or an empty one for a pass.
  const bool lost_at_end = report.failed() && !stopped;

  if (own_janitor) {
    for (const std::string& line : own_janitor->finish()) say(console.err, line + '\n');
  }

  int status = 0;
  const detail::Counts counts = detail::count(results);
  if (counts.failed != 0 || detail::failed_as_a_run(summary) || lost_at_end) status = 101;
  if (lost_at_end) say(console.err, "error: " + report.what() + '\n');
  if (junit) {
    try {
      junit->write(suite, summary);
    } catch (const std::system_error& e) {
      say(console.err, std::string("error: ") + e.what() + '\n');
      status = 101;
    }
  }
  if (stopped) {
    std::string note = "error: " + *stopped;
    std::string ended;
    for (const Result& r : results) {
      if (r.outcome == Outcome::interrupted) ended += (ended.empty() ? "" : ", ") + std::string(r.entry->name);
    }
    if (!ended.empty()) note += " while running " + ended;
    if (counts.not_run != 0) {
      note += "; " + std::to_string(counts.not_run) + (counts.not_run == 1 ? " test" : " tests") + " not run";
    }
    say(console.err, note + '\n');
  }
  return status;
}

}  // namespace trov::test
