// The operating-system services behind the library's portable faces.
// POSIX implements them in src/posix/, Windows in src/windows/; the few that
// are a line on POSIX are defined at the end of this file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "trov/error.hpp"
#include "trov/process.hpp"

namespace trov::platform {

// Reads an environment variable's raw bytes (on Windows its UTF-16 as WTF-8).
std::optional<std::string> get_env(const std::string& name);
// Sets an environment variable; returns 0 or an error code of code_category().
int set_env(const std::string& name, const std::string& value) noexcept;
// Removes an environment variable; returns 0 or an error code of code_category().
int unset_env(const std::string& name) noexcept;
#ifndef _WIN32
// The process's environment entries, as NAME=VALUE views valid until it
// changes. (Windows builds its child's environment block from the UTF-16
// block of the process, in windows/process.cpp.)
std::vector<std::string_view> environment_entries();
#endif

// Where temporary directories go, absolute, and the environment variable
// that named it (empty: the system's default).
struct TempBase {
  std::filesystem::path path;
  std::string variable;
};

// Creates a new directory private to the user under `base`, named `prefix`
// and a unique suffix.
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

// Runs a command to its exit, feeding its input and capturing its output.
Output run(const Command& command);

// --- Where the systems differ ---
// env_name_end: where the name of a NAME=VALUE entry ends, or npos when it
//   names nothing.
// compare_env_names: orders variable names the way the system tells
//   variables apart (<0, 0, >0).
// code_category: the category of the codes set_env and unset_env return.
// temp_base: the system's temporary directory and where it came from.
// path_text, text_path: a path as the library's text, and back.
// arguments: the program's arguments, argv[0] first, as the library's text.
// kPathSeparators, kExecutableSuffix: for taking a program's name apart.
// prepare_report_streams: readies standard output and error for the
//   runner's report; tells whether standard output is a terminal that
//   shows its colours.
#ifdef _WIN32
// Windows: names may start with '=' ("=C:" holds a drive's directory) and
// compare ignoring case (Path and PATH are one variable); codes are Win32
// error codes; the temporary directory is GetTempPath2W's (TMP, TEMP,
// USERPROFILE, the Windows directory); paths, arguments
// and the environment are UTF-16, the library's text their WTF-8 (UTF-8
// that can carry an unpaired surrogate), lossless both ways; the report's
// streams are binary, so its bytes are those of every other system, and
// coloured when the console takes virtual-terminal sequences.
std::size_t env_name_end(std::string_view entry) noexcept;
int compare_env_names(std::string_view a, std::string_view b);
const std::error_category& code_category() noexcept;
TempBase temp_base();
std::string path_text(const std::filesystem::path& path);
std::filesystem::path text_path(std::string_view text);
std::vector<std::string> arguments(int argc, char** argv);
inline constexpr std::string_view kPathSeparators = "/\\";
inline constexpr std::string_view kExecutableSuffix = ".exe";
bool prepare_report_streams() noexcept;
#else
// POSIX: the system's strings are the library's bytes.
inline std::size_t env_name_end(std::string_view entry) noexcept { return entry.find('='); }
inline int compare_env_names(std::string_view a, std::string_view b) { return a.compare(b); }
inline const std::error_category& code_category() noexcept { return os_category(); }
inline TempBase temp_base() { return {std::filesystem::absolute(std::filesystem::temp_directory_path()), {}}; }
inline std::string path_text(const std::filesystem::path& path) { return path.native(); }
inline std::filesystem::path text_path(std::string_view text) { return std::filesystem::path(text); }
inline std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }
inline constexpr std::string_view kPathSeparators = "/";
inline constexpr std::string_view kExecutableSuffix = "";
inline bool prepare_report_streams() noexcept { return is_terminal(1); }
#endif

}  // namespace trov::platform
