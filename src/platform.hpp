// The operating-system services behind the library's portable faces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trov/process.hpp"

namespace trov::platform {

// Reads an environment variable's raw bytes.
std::optional<std::string> get_env(const std::string& name);
// Sets an environment variable; returns 0 or an errno value.
int set_env(const std::string& name, const std::string& value) noexcept;
// Removes an environment variable; returns 0 or an errno value.
int unset_env(const std::string& name) noexcept;
// The process's environment entries, as NAME=VALUE views valid until it changes.
std::vector<std::string_view> environment_entries();

// Creates a new directory with mode 0700 under `base`, named `prefix` and a unique suffix.
std::filesystem::path make_unique_dir(const std::filesystem::path& base, std::string_view prefix);
// Removes a tree without following symbolic links; ignores failures.
void remove_tree(const std::filesystem::path& path) noexcept;

// Creates or truncates a file and writes all of `bytes`; throws std::system_error.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// An open file or stream: a descriptor on POSIX, a HANDLE on Windows.
using Handle = std::intptr_t;
// Standard input, output or error (0, 1, 2).
Handle standard_stream(int which) noexcept;
// Creates or truncates a file for writing; throws std::system_error saying `what` failed.
Handle create_file(const std::filesystem::path& path, const std::string& what);
// Writes all of `bytes`, waiting while a non-blocking stream is full; throws
// std::system_error saying `what` failed.
void write_all(Handle handle, std::string_view bytes, const std::string& what);
// Closes a file from create_file; throws std::system_error saying `what` failed.
void close_file(Handle handle, const std::string& what);
// Closes a file from create_file, ignoring errors.
void discard_file(Handle handle) noexcept;

// This process's identifier.
unsigned long process_id() noexcept;

// The signal's abbreviated name ("SIGKILL"), or empty when unknown.
std::string signal_name(int number);

// The signal a write to a closed pipe raises, or 0 where there is none.
int broken_pipe_signal() noexcept;

// Readies this process to run children and report: children's exits can be
// collected (SIGCHLD not ignored) and a closed pipe is an error, not a death.
void prepare_process() noexcept;

// Ends this process by `number` with its default action, as if it had
// never been caught; returns only if that did not end it.
void end_by_signal(int number) noexcept;

// While it lives, turns the interrupting signals (SIGINT, SIGTERM, SIGHUP;
// the console's control events on Windows) into calls of `on_signal` on a
// thread of its own, and reports the signal of a broken pipe when `output`,
// a pipe, loses its reader. Signals ignored when it starts stay ignored.
class SignalWatch {
 public:
  SignalWatch(std::function<void(int)> on_signal, Handle output);
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// How this build does each thing that has several ways: (what, how) pairs.
std::vector<std::pair<std::string, std::string>> chosen_paths();

// Whether a descriptor is a terminal.
bool is_terminal(int fd) noexcept;

// Runs a command to its exit within `limits`, feeding its input and capturing its output.
Output run(const Command& command, const RunLimits& limits);

}  // namespace trov::platform
