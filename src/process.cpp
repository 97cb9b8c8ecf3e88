/*
 * Collects what a child process is to be started with and hands it to platform::run. Command's
 * setters store arguments, input bytes and environment changes, where a change without a value
 * means removal; environment() later merges those changes with the inherited entries. Limits reach
 * a run either as an argument or through the calling thread's innermost RunLimitsScope.
 */
#include "trov/process.hpp"

#include <cmath>
#include <cstdio>
#include <set>

#include "platform.hpp"

namespace trov {

std::string ExitStatus::to_string() const {
  // Signal number 0 stands for an ordinary exit, so the core dump note can appear only after a
  // signal.
  if (signal_ == 0) return "exit status: " + std::to_string(code_);
  std::string text = "signal: " + std::to_string(signal_);
  if (const std::string name = platform::signal_name(signal_); !name.empty()) {
    text += " (";
    text += name;
    text += ')';
  }
  if (core_dumped_) text += " (core dumped)";
  return text;
}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

// Names that compare equal here are one variable to both the change map and the `seen` set, so the
// two must share this order.
bool EnvNameLess::operator()(std::string_view a, std::string_view b) const {
  return platform::compare_env_names(a, b) < 0;
}

void Command::change(std::string name, std::optional<std::string> value) {
  // Erased first: the map keeps a key's first spelling, the child gets the last.
  if (const auto old = env_changes_.find(name); old != env_changes_.end()) env_changes_.erase(old);
  env_changes_.emplace(std::move(name), std::move(value));
}

Command& Command::env(std::string name, std::string value) {
  change(std::move(name), std::optional(std::move(value)));
  return *this;
}

Command& Command::env_remove(std::string name) {
  change(std::move(name), std::nullopt);
  return *this;
}

Command& Command::input(std::string bytes) {
  input_ = std::move(bytes);
  return *this;
}

// Changed variables keep their inherited position and new ones follow in map order. Inherited A=1,
// B=2, A=3 with A set to 9, B removed and C set to 5 gives A=9, C=5.
std::vector<std::string> Command::environment(const std::vector<std::string_view>& inherited) const {
  std::vector<std::string> out;
  out.reserve(inherited.size() + env_changes_.size());
  std::set<std::string_view, EnvNameLess> seen;
  for (const std::string_view entry : inherited) {
    const std::size_t eq = platform::env_name_end(entry);
    // An entry without '=' names nothing a child could look up.
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    // The first of duplicate entries wins; the views in `seen` point into the inherited text.
    if (!seen.insert(name).second) continue;
    if (const auto change = env_changes_.find(name); change != env_changes_.end()) {
      // Spelt as changed: on Windows "PATH" may replace an inherited "Path".
      if (change->second) out.push_back(change->first + '=' + *change->second);
      continue;
    }
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : env_changes_) {
    if (value && !seen.contains(name)) out.push_back(name + '=' + *value);
  }
  return out;
}

namespace {

// The limits the innermost RunLimitsScope of this thread set, if any.
thread_local const RunLimits* current_limits = nullptr;

}  // namespace

// The thread's pointer refers to this object's own member, so scopes must end on the thread that
// made them, in reverse order.
RunLimitsScope::RunLimitsScope(RunLimits limits) noexcept : limits_(std::move(limits)), outer_(current_limits) {
  current_limits = &limits_;
}

RunLimitsScope::~RunLimitsScope() { current_limits = outer_; }

std::string seconds_text(std::chrono::nanoseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char text[32];
  // Whole seconds avoid %g, which would print 1000000 as 1e+06; 1.5 still prints as "1.5 s".
  if (seconds == std::floor(seconds)) {
    static_cast<void>(std::snprintf(text, sizeof text, "%.0f s", seconds));
  } else {
    static_cast<void>(std::snprintf(text, sizeof text, "%g s", seconds));
  }
  return text;
}

// The message reads `ended` before it is moved away, which needs message_ declared ahead of
// ended_. Shared pointers let copies of the exception share the text and output.
TimedOut::TimedOut(const std::string& program, std::chrono::nanoseconds limit, Output output, std::string ended)
    : std::system_error(std::make_error_code(std::errc::timed_out)),
      message_(std::make_shared<const std::string>(program + " was still running after its time limit of " +
                                                   seconds_text(limit) + " and was ended, " + ended)),
      ended_(std::make_shared<const std::string>(std::move(ended))),
      limit_(limit),
      output_(std::make_shared<Output>(std::move(output))) {}

Output run(const Command& command) {
  // Without a scope on this thread, default-constructed limits apply.
  static const RunLimits kNone;
  return platform::run(command, current_limits != nullptr ? *current_limits : kNone);
}

Output run(const Command& command, const RunLimits& limits) { return platform::run(command, limits); }

unsigned long current_process_id() noexcept { return platform::process_id(); }

}  // namespace trov
