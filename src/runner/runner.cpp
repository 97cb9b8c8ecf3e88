// Running the selected tests: scheduling on worker threads, the stop that
// cuts a run short, notices of slow tests, and the closing report.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <random>
#include <thread>

#include "platform.hpp"
#include "runner/options.hpp"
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

Failure::Failure(std::string message)
    : std::runtime_error(std::string(detail::headline(message))), message_(std::move(message)) {}

void RunStop::request(int number) noexcept {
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

Result run_one(const Entry& entry, bool run_ignored, const RunLimits& limits) {
  if (entry.ignored && !run_ignored) return {&entry, Outcome::ignored, {}, 0.0};
  const auto start = Clock::now();
  std::optional<std::string> failure;
  std::optional<Outcome> stopped;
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
  if (stopped) return {&entry, *stopped, {}, seconds};
  if (entry.should_abort) {
    if (failure) return {&entry, Outcome::ok, {}, seconds};
    return {&entry, Outcome::failed, "note: test did not abort as expected", seconds};
  }
  if (failure) return {&entry, Outcome::failed, std::move(*failure), seconds};
  return {&entry, Outcome::ok, {}, seconds};
}

std::string period_text(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  std::string text = std::to_string(s);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// Says on standard error, libtest-style, which tests have been running for
// over a period, and again after each further period.
// What a notice adds about the tool, or nothing when that cannot be told.
std::string describe(const RunWatch* watch) noexcept {
  if (watch == nullptr) return {};
  try {
    return watch->describe();
  } catch (...) {
    return {};
  }
}

class SlowNotices {
 public:
  SlowNotices(Sink& err, std::mutex& report_mutex, std::chrono::nanoseconds period)
      : err_(err), report_mutex_(report_mutex), period_(period) {}

  // Says the notices as they fall due, on the calling thread, until quit().
  void watch() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
      if (running_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto next = std::min_element(running_.begin(), running_.end(),
                                         [](const Running& a, const Running& b) { return a.due < b.due; })->due;
      if (changed_.wait_until(lock, next) != std::cv_status::timeout) continue;
      std::string text;
      for (Running& r : running_) {
        if (r.due > Clock::now()) continue;
        // The opening words are libtest's, which tools match; then what
        // is known of the tool the test runs.
        text += "test " + std::string(r.entry->name) + " has been running for over " +
                period_text(period_ * r.periods) + " seconds";
        if (const std::string now = describe(r.watch); !now.empty()) text += ": " + now;
        text += '\n';
        ++r.periods;
        r.due += period_;
      }
      lock.unlock();
      if (!text.empty()) {
        const std::lock_guard report(report_mutex_);
        try {
          err_.write(text);
        } catch (const std::system_error&) {
          // Nowhere else to say it.
        }
      }
      lock.lock();
    }
  }

  // Makes watch() return.
  void quit() {
    {
      const std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
  }

  // `watch` tells how the test's tool is doing; it outlives finished(e).
  void started(const Entry& e, const RunWatch* watch) {
    const std::lock_guard lock(mutex_);
    running_.push_back({&e, watch, Clock::now() + period_, 1});
    changed_.notify_all();
  }

  void finished(const Entry& e) {
    const std::lock_guard lock(mutex_);
    std::erase_if(running_, [&](const Running& r) { return r.entry == &e; });
  }

 private:
  struct Running {
    const Entry* entry;
    const RunWatch* watch;
    Clock::time_point due;
    int periods;
  };

  Sink& err_;
  std::mutex& report_mutex_;
  std::chrono::nanoseconds period_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Running> running_;
  bool quit_ = false;
};

// A report writer that, once the output has failed, stops the run and
// writes nothing more.
class Reporting {
 public:
  Reporting(std::unique_ptr<detail::Reporter> reporter, RunStop& stop)
      : reporter_(std::move(reporter)), stop_(stop) {}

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
      const int sig = platform::broken_pipe_signal();
      stop_.request(sig != 0 && e.code() == std::errc::broken_pipe ? sig : 0);
      what_ = e.what();
    }
  }

  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] const std::string& what() const noexcept { return what_; }

 private:
  std::unique_ptr<detail::Reporter> reporter_;
  RunStop& stop_;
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
  return name.empty() ? "signal " + std::to_string(number) : name;
}

}  // namespace

namespace {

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
                                                std::string_view suite) {
  const bool color = o.color == detail::Color::always || (o.color == detail::Color::automatic && console.out_is_terminal);
  switch (o.format) {
    case detail::Format::json: return detail::make_json_reporter(console.out, o.report_time);
    case detail::Format::junit: return detail::make_junit_reporter(console.out, suite);
    case detail::Format::terse: return detail::make_human_reporter(console.out, true, color, o.report_time);
    case detail::Format::pretty: break;
  }
  return detail::make_human_reporter(console.out, false, color, o.report_time);
}

// The --junit file: opened before any test runs, so a bad path is known at once.
class JunitFile {
 public:
  explicit JunitFile(std::string path)
      : path_(std::move(path)), handle_(platform::create_file(platform::text_path(path_), "cannot open the JUnit report file " + path_)) {}
  JunitFile(const JunitFile&) = delete;
  JunitFile& operator=(const JunitFile&) = delete;
  ~JunitFile() {
    if (open_) platform::discard_file(handle_);
  }

  void write(std::string_view suite, const detail::Summary& summary) {
    HandleSink sink(handle_, "cannot write the JUnit report file " + path_);
    detail::write_junit(sink, suite, summary);
    open_ = false;
    platform::close_file(handle_, "cannot write the JUnit report file " + path_);
  }

 private:
  class HandleSink final : public Sink {
   public:
    HandleSink(platform::FileHandle handle, std::string what) : handle_(handle), what_(std::move(what)) {}
    void write(std::string_view bytes) override { platform::write_all(handle_, bytes, what_); }

   private:
    platform::FileHandle handle_;
    std::string what_;
  };

  std::string path_;
  platform::FileHandle handle_;
  bool open_ = true;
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
  std::optional<JunitFile> junit;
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

  std::mutex report_mutex;
  Reporting report(make_reporter(options, console, suite), stop);
  report([&](detail::Reporter& r) { r.run_started(chosen.size(), seed); });
  const auto start = Clock::now();

  std::vector<Result> results;
  results.reserve(chosen.size());
  std::vector<bool> done(chosen.size(), false);
  std::atomic<std::size_t> next{0};
  {
    SlowNotices notices(console.err, report_mutex, control.slow_notice);
    // The workers still at work, and this thread until it has made them:
    // the last one out ends the notices.
    std::atomic<std::size_t> working{1};
    const auto leave = [&] {
      if (--working == 0) notices.quit();
    };
    auto worker = [&] {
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
        notices.started(*chosen[i], &watch);
        Result r = run_one(*chosen[i], run_ignored, watched);
        notices.finished(*chosen[i]);
        const std::lock_guard lock(report_mutex);
        report([&](detail::Reporter& rep) { rep.test_finished(r); });
        results.push_back(std::move(r));
        done[i] = true;
      }
    };
    const std::size_t hardware = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t threads =
        std::min(options.threads.value_or(hardware), std::max<std::size_t>(chosen.size(), 1));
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
    if (stop.signal() != 0 && stop.signal() == platform::broken_pipe_signal()) {
      stopped = "interrupted by " + signal_text(stop.signal()) + ": standard output was closed";
    } else if (stop.signal() != 0) {
      stopped = "interrupted by " + signal_text(stop.signal());
    } else if (report.failed()) {
      stopped = "stopped: " + report.what();
    } else {
      stopped = "stopped";
    }
  }
  const detail::Summary summary{results, filtered_out, seconds, stopped};
  report([&](detail::Reporter& r) { r.run_finished(summary); });

  int status = 0;
  const detail::Counts counts = detail::count(results);
  if (counts.failed != 0 || stopped) status = 101;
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
