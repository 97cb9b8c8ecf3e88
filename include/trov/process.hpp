// Running a child process with piped standard streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "trov/byte_buffer.hpp"
#include "trov/stop.hpp"

namespace trov {

// How a child process ended: with an exit code, or killed by a signal.
class ExitStatus {
 public:
  // A process that exited with `code`.
  [[nodiscard]] static ExitStatus exited(std::uint32_t code) noexcept { return {code, 0, false}; }
  // A process killed by signal `number`.
  [[nodiscard]] static ExitStatus signaled(int number, bool core_dumped) noexcept {
    return {0, number, core_dumped};
  }

  // True exactly when the process exited with code 0.
  [[nodiscard]] bool success() const noexcept { return signal_ == 0 && code_ == 0; }
  // The exit code, when the process exited.
  [[nodiscard]] std::optional<std::uint32_t> code() const noexcept {
    return signal_ == 0 ? std::optional(code_) : std::nullopt;
  }
  // The signal number, when the process was killed by one.
  [[nodiscard]] std::optional<int> signal() const noexcept {
    return signal_ != 0 ? std::optional(signal_) : std::nullopt;
  }
  // Renders "exit status: 1" or "signal: 9 (SIGKILL)".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(std::uint32_t code, int signal, bool core) noexcept
      : code_(code), signal_(signal), core_dumped_(core) {}
  std::uint32_t code_;
  int signal_;
  bool core_dumped_;
};

// Orders environment variable names as the system tells variables apart:
// byte by byte on POSIX; on Windows ignoring case (UTF-16 code units compared
// after uppercasing), so that Path and PATH are one variable.
struct EnvNameLess {
  using is_transparent = void;
  [[nodiscard]] bool operator()(std::string_view a, std::string_view b) const;
};

// Environment changes by variable: a value to set, or nullopt to remove it.
using EnvChanges = std::map<std::string, std::optional<std::string>, EnvNameLess>;

// One child process to start: program, arguments, environment changes over
// the inherited environment, and the bytes for its standard input.
class Command {
 public:
  // A command that runs the executable at `program` (no PATH search).
  explicit Command(std::string program) : program_(std::move(program)) {}

  // Appends one argument.
  Command& arg(std::string value);
  // Sets a variable for the child, replacing any earlier change of it (of
  // any spelling the system takes for the same name; this one is kept).
  Command& env(std::string name, std::string value);
  // Removes a variable from the child's environment, replacing any earlier change of it.
  Command& env_remove(std::string name);
  // Sets the bytes written to the child's standard input, replacing earlier ones.
  Command& input(std::string bytes);

  [[nodiscard]] const std::string& program() const noexcept { return program_; }
  [[nodiscard]] const std::vector<std::string>& args() const noexcept { return args_; }
  [[nodiscard]] const EnvChanges& env_changes() const noexcept { return env_changes_; }
  [[nodiscard]] const std::string& input() const noexcept { return input_; }

  // The child's environment as NAME=VALUE entries: `inherited` with the
  // changes applied, each name once (the first occurrence wins, as getenv
  // has it), names compared as EnvNameLess does.
  [[nodiscard]] std::vector<std::string> environment(const std::vector<std::string_view>& inherited) const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  // Replaces any change of `name` by `value`.
  void change(std::string name, std::optional<std::string> value);

  EnvChanges env_changes_;
  std::string input_;
};

// What a finished child left: how it ended and all it wrote.
struct Output {
  ExitStatus status;
  ByteBuffer out;
  ByteBuffer err;
};

// This process's identifier.
[[nodiscard]] unsigned long current_process_id() noexcept;

// What a run in progress tells another thread, for a notice about a run
// that takes long: whether its child has exited, and who still holds its
// output open. One run at a time reports to it.
class RunWatch {
 public:
  RunWatch();
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;
  ~RunWatch();

  // A clause about the run's child, as in "quorl exited (exit status: 0),
  // but process 4242 (helper) still holds its output open" or "quorl
  // (process 4240) is still running"; empty while no child runs.
  [[nodiscard]] std::string describe() const;

  // What the platform layer keeps up to date during a run.
  struct State;
  [[nodiscard]] State& state() const noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// What may cut a run short: a stop request from outside (an interruption)
// and a longest time the child may take, counted from its start; and where
// the run reports how it is going.
struct RunLimits {
  StopToken stop;
  std::optional<std::chrono::nanoseconds> timeout;
  RunWatch* watch = nullptr;
};

// Thrown by run() when its stop was requested: the child, if one had been
// started, was ended together with everything it started.
class Interrupted : public std::exception {
 public:
  explicit Interrupted(bool child_ended) noexcept : child_ended_(child_ended) {}
  [[nodiscard]] const char* what() const noexcept override { return "the run was interrupted"; }
  // False when the stop came before a child was started.
  [[nodiscard]] bool child_ended() const noexcept { return child_ended_; }

 private:
  bool child_ended_;
};

// Thrown by run() when the child outlived its time limit: it was ended, and
// what it wrote until then is kept. The message says what was ended.
class TimedOut : public std::system_error {
 public:
  // `ended` says what was ended with the child, as in "with everything it
  // started", the default.
  TimedOut(const std::string& program, std::chrono::nanoseconds limit, Output output,
           std::string ended = "with everything it started");
  // Says which program outlived which limit; no generic "timed out" after it.
  [[nodiscard]] const char* what() const noexcept override { return message_->c_str(); }
  // The limit that was exceeded.
  [[nodiscard]] std::chrono::nanoseconds limit() const noexcept { return limit_; }
  // What was ended with the child: "with everything it started", or what
  // was not, as in "with its process group, but something it started still
  // holds its output open".
  [[nodiscard]] const std::string& ended() const noexcept { return *ended_; }
  // What the child wrote before it was ended, and how it ended; shared by
  // copies of the exception, as a thrown object must be copyable.
  [[nodiscard]] Output& output() const noexcept { return *output_; }

 private:
  std::shared_ptr<const std::string> message_;
  std::shared_ptr<const std::string> ended_;
  std::chrono::nanoseconds limit_;
  std::shared_ptr<Output> output_;
};

// Renders a duration in seconds for a message: "2 s", "0.25 s".
[[nodiscard]] std::string seconds_text(std::chrono::nanoseconds duration);

// Sets the limits of every run() on this thread for one scope: the test
// runner gives each test its stop and time limit this way, so test bodies
// need no parameter for them. Scopes nest; the innermost holds.
class RunLimitsScope {
 public:
  explicit RunLimitsScope(RunLimits limits) noexcept;
  RunLimitsScope(const RunLimitsScope&) = delete;
  RunLimitsScope& operator=(const RunLimitsScope&) = delete;
  ~RunLimitsScope();

 private:
  RunLimits limits_;
  const RunLimits* outer_;
};

// Starts `command` with three new pipes, writes its input and closes it while
// reading both outputs to their end, and waits for the exit, within the
// limits of the innermost RunLimitsScope of this thread (none: no limit).
// Only descriptors 0, 1 and 2 reach the child; it starts in a process group
// of its own, with default signal dispositions and an empty signal mask;
// when the run is over, whatever is left of that group is ended. A child
// that stops reading its input is not an error. Throws Interrupted or
// TimedOut when a limit cuts the run short, std::system_error when the
// child cannot be started or waited for.
[[nodiscard]] Output run(const Command& command);

// Like run(command), within `limits` instead of this thread's.
[[nodiscard]] Output run(const Command& command, const RunLimits& limits);

}  // namespace trov
