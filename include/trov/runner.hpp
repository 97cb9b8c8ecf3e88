// A test runner with the command line and report of a Rust test binary.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "trov/process.hpp"
#include "trov/script.hpp"
#include "trov/stop.hpp"
#include "trov/temp_dir.hpp"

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
// NUL bytes included, without copying it. Any other exception fails the
// test too, reported as "error: " and its what().
class Failure : public std::runtime_error {
 public:
  // what() is the message's first line only, so that a message holding
  // large evidence exists once in memory.
  explicit Failure(std::string message);
  // The whole message.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // Moves the whole message out, leaving it empty.
  [[nodiscard]] std::string take_message() noexcept { return std::move(message_); }

 private:
  std::string message_;
};

// Where a report goes: it takes whole pieces of text and throws
// std::system_error when it cannot take them all.
class Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  virtual ~Sink() = default;
  // Writes all of `bytes`.
  virtual void write(std::string_view bytes) = 0;
};

// A sink that keeps what it is given, for tests and for building text.
class StringSink final : public Sink {
 public:
  void write(std::string_view bytes) override { text_.append(bytes); }
  // Everything written so far.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Where the runner writes, and whether its standard output is a terminal.
struct Console {
  Sink& out;
  Sink& err;
  bool out_is_terminal;
};

// Stops a run from outside, as a signal does: the running tests' children
// are ended, tests not yet run are reported as not run, and the report
// names the signal.
class RunStop {
 public:
  // Asks for the stop because of signal `number` (0: for another reason);
  // only the first request counts.
  void request(int number) noexcept;
  // The signal of the first request, or 0.
  [[nodiscard]] int signal() const noexcept { return signal_.load() > 0 ? signal_.load() : 0; }
  // Whether a stop was requested.
  [[nodiscard]] bool requested() const noexcept { return signal_.load() >= 0; }
  // The token children are started with.
  [[nodiscard]] StopToken token() const noexcept { return source_.get_token(); }

 private:
  StopSource source_;
  std::atomic<int> signal_{-1};
};

// A fact about what a run tests, such as the path of the program under
// test, for the machine-readable reports: the JSON form's first event
// carries each in its "properties", the JUnit document as a <property> of
// its suite. The report for people stays libtest's and carries none.
struct ReportProperty {
  std::string_view name;
  std::string_view value;
};

// How a run is watched: what can stop it, and after how long a test still
// running is mentioned on standard error (then again each period).
// When `janitor` is given, the temporary directories of the tests are
// cleaned up by it, and the caller finishes it once the run's descriptors
// are closed; otherwise the run finishes a janitor of its own at its end.
// `properties` go into the machine-readable reports.
struct RunControl {
  RunStop* stop = nullptr;
  std::chrono::nanoseconds slow_notice = std::chrono::seconds(60);
  TempDirJanitor* janitor = nullptr;
  std::span<const ReportProperty> properties = {};
  // Whether a standard output whose reader went away stops the run as the
  // broken-pipe signal would, and the process then ends by it; otherwise
  // (that signal was ignored when the process started) it is an error like
  // any other unwritable report.
  bool broken_pipe_interrupts = true;
};

// Runs the tests of `table` selected by `args` (the program's arguments,
// without the program name) and returns the exit status: 0 when every
// selected test passed, 101 when one failed, the options were invalid, the
// report could not be written or the run was stopped. A selection that
// holds no test passes with a warning on `console.err`, or with
// --no-tests=fail fails with an error. `suite` names the suite in
// machine-readable reports.
[[nodiscard]] int run(std::span<const Entry> table, const std::vector<std::string_view>& args,
                      const Console& console, std::string_view suite = "tests", const RunControl& control = {});

// A lock that makes test bodies take turns (a suite's lock): a std::mutex
// that also tells the runner which test waits for it and which holds it, so
// that a notice about a test that takes long says whether it runs or only
// waits, and for whom. Taking it never fails and records no failed holder.
// Lockable, as std::lock_guard and std::unique_lock want it.
class TurnLock {
 public:
  // `name` as a notice gives it, as in "the suite's lock".
  explicit TurnLock(std::string_view name) noexcept : name_(name) {}
  TurnLock(const TurnLock&) = delete;
  TurnLock& operator=(const TurnLock&) = delete;
  ~TurnLock() = default;

  void lock();
  [[nodiscard]] bool try_lock() noexcept;
  void unlock() noexcept;

  [[nodiscard]] std::string_view name() const noexcept { return name_; }
  // The test that holds it, or nullptr (no test of the runner's does).
  [[nodiscard]] const Entry* holder() const noexcept { return holder_.load(); }

 private:
  std::string_view name_;
  std::mutex mutex_;
  std::atomic<const Entry*> holder_{nullptr};
};

// What a test tells the runner for its failure report. Each call speaks for
// the test running on the calling thread, and does nothing outside a test.

// The temporary home the test runs its tool in.
void note_home(const std::filesystem::path& home);
// Something the test made in that home before its tool ran: a file and its
// bytes, or without content a directory.
void note_fixture(const std::filesystem::path& path, std::optional<FixtureText> content);
// The tool's run, once the tool has run: a failure after it is reported with
// a script that reruns it by hand in a fresh home with the noted fixture.
void note_run(const Command& command);
// Whether this test, when it fails, keeps its home (--keep-failed): the
// home's owner then calls TempDir::keep(), and the report gives its path and
// a kit beside it (NAME.kit) from which the run can be made again.
[[nodiscard]] bool keeps_failed_home() noexcept;

// Runs `table` with the process's command line on its standard streams.
// SIGINT, SIGTERM, SIGHUP and SIGQUIT, and a standard output that breaks,
// stop the run cleanly, also while a report waits on a reader that stopped
// reading; the process then ends by that signal, as it would have, or where
// the system will not end it so (PID 1 of a namespace) exits with 128 and
// the signal's number. A write past the file-size limit is an error the
// report names, not a death. `properties` go into the machine-readable
// reports.
[[nodiscard]] int main(std::span<const Entry> table, int argc, char** argv,
                       std::span<const ReportProperty> properties = {});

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
