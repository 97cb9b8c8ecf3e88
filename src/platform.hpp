// The operating-system services behind the library's portable faces.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// This process's identifier.
unsigned long process_id() noexcept;

// The signal's abbreviated name ("SIGKILL"), or empty when unknown.
std::string signal_name(int number);

// Whether a descriptor is a terminal.
bool is_terminal(int fd) noexcept;

// Runs a command to its exit within `limits`, feeding its input and capturing its output.
Output run(const Command& command, const RunLimits& limits);

}  // namespace trov::platform
