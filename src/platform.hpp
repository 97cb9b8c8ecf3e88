// The operating-system services behind the library's portable faces.
// POSIX implements them in src/posix/, Windows in src/windows/; the few that
// are a line on POSIX are defined at the end of this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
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
// The system's temporary directory and where it came from.
TempBase temp_base();

// Creates a new directory private to the user under `base`, named `prefix`
// and a unique suffix.
std::filesystem::path make_unique_dir(const std::filesystem::path& base, std::string_view prefix);
// Removes a tree without following symbolic links. Returns the first error
// that left something behind, or none when the tree is gone (or never was).
std::error_code remove_tree(const std::filesystem::path& path) noexcept;

// A run's mark: while it is held, the directories a run makes whose names
// start with its stem are in use. It is a file, PREFIX + a unique suffix +
// ".lock", held by this process in a way the system ends with the process,
// however it ends (POSIX: a flock; Windows: a handle that shares nothing);
// the directories' stem is PREFIX + that suffix + "-". A sweep by another
// process takes the lock only from a run that has ended.
//
// POSIX keeps the marks in a directory of the user's own beside the
// directories, PREFIX + "marks-" + the user's id, so that a sweep reads that
// and not the whole base, and a mark records the name of each directory
// before it is made; the directory goes when its last mark does. A mark is
// locked before it says what it is, and a sweep removes a dead run's mark
// that never got so far. Windows keeps them directly under the base and a
// sweep finds the directories by their names.
struct RunMark {
  std::intptr_t handle = -1;  // -1: no mark
  std::string stem;           // the directories' names start with this
  std::filesystem::path file;
  std::uint64_t size = 0;     // POSIX: where the next name is recorded
};
// Makes a mark for the directories of `prefix` under `base`; without one
// (the system refuses, or cannot lock), the stem is `prefix` and the
// directories are never swept.
RunMark make_run_mark(const std::filesystem::path& base, std::string_view prefix) noexcept;
// Makes a new directory private to the user under `base` for the run of
// `mark`: named by its stem and a unique suffix, and where the mark keeps
// names, recorded in it first; where it cannot be recorded, named `prefix`
// and a suffix, and never swept. Throws std::system_error.
std::filesystem::path make_marked_dir(RunMark& mark, const std::filesystem::path& base, std::string_view prefix);
// Ends a mark, removing its file first when `remove` (its run left nothing
// a sweep should remove later); with no handle, removes the file of a mark
// already ended. Returns why a file to remove stays, or nothing.
std::error_code end_run_mark(const RunMark& mark, bool remove) noexcept;
// Removes, for each mark of `prefix` under `base` that is this user's and
// held by no process, every directory of its stem that is this user's, no
// link and not kept (NAME.kit beside it), then the mark; tells `left` of
// each directory that stays and why, and then keeps the mark for a later
// sweep. A mark a dead run left unfinished goes too.
void sweep_abandoned(const std::filesystem::path& base, std::string_view prefix,
                     const std::function<void(const std::filesystem::path&, const std::error_code&)>& left) noexcept;
// The name beside a kept directory that keeps every sweep away from it.
inline constexpr std::string_view kKeptSuffix = ".kit";

// Creates or truncates a file and writes all of `bytes`; throws std::system_error.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// An open file or stream: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;
// Standard input, output or error (0, 1, 2).
FileHandle standard_stream(int which) noexcept;
// Fills each closed standard stream with a placeholder that cannot be
// written (a write fails as on a closed one), so that no descriptor this
// process opens later takes its number. Call before anything is opened.
void occupy_standard_streams() noexcept;
// Creates or truncates a file for writing; throws std::system_error saying `what` failed.
FileHandle create_file(const std::filesystem::path& path, const std::string& what);
// Writes all of `bytes`, waiting while a non-blocking stream is full; throws
// std::system_error saying `what` failed. With a `stop` that can be asked
// for, a wait for room in a pipe (a reader that stopped reading) also ends
// when it is, and then throws (ECANCELED) with what is left unwritten;
// Windows does not wake a write that waits.
void write_all(FileHandle handle, std::string_view bytes, const std::string& what, const StopToken& stop = {});
// Closes a file from create_file; throws std::system_error saying `what` failed.
void close_file(FileHandle handle, const std::string& what);
// Closes a file from create_file, ignoring errors.
void discard_file(FileHandle handle) noexcept;

// This process's identifier.
unsigned long process_id() noexcept;

// The signal's abbreviated name ("SIGKILL"), or empty when unknown.
std::string signal_name(int number);

// The signal a write to a closed pipe raises, or 0 where there is none.
int broken_pipe_signal() noexcept;

// What this process was started with that the runner heeds.
struct Inherited {
  // The signal of a broken pipe was ignored: whoever started us asked for a
  // closed report pipe to be an error (EPIPE), not the end of the process.
  bool broken_pipe_ignored = false;
};
// Readies this process to run children and report: children's exits can be
// collected (SIGCHLD not ignored), and a closed pipe or a write past the
// file-size limit is an error (EPIPE, EFBIG), not a death. Tells what it
// found before it changed anything.
Inherited prepare_process() noexcept;

// Ends this process by `number` with its default action, as if it had
// never been caught; returns only if that did not end it.
void end_by_signal(int number) noexcept;

// While it lives, turns the interrupting signals (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT; the console's control events on Windows) into calls of
// `on_signal` on a thread of its own, and reports the signal of a broken
// pipe when `output`, a pipe, loses its reader. Signals ignored when it
// starts stay ignored; those it takes that were blocked on the thread that
// makes it are unblocked there (and so on every thread made after it) until
// it ends.
class SignalWatch {
 public:
  SignalWatch(std::function<void(int)> on_signal, FileHandle output);
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// How this build does each thing that has several ways: (what, how) pairs.
std::vector<std::pair<std::string, std::string>> chosen_paths();
// How this build does what depends on its compiler and processor rather than
// the system: its C++ library and how well-formed UTF-8 is validated.
std::vector<std::pair<std::string, std::string>> build_paths();

// Whether a descriptor is a terminal.
bool is_terminal(int fd) noexcept;

// How many threads of this process can run at once: the processors it may
// run on (a CPU set made by taskset, cpuset cgroups or a job's affinity
// narrows them); 0 when the system does not tell.
unsigned usable_processors() noexcept;

// Runs a command to its exit within `limits`, feeding its input and capturing its output.
Output run(const Command& command, const RunLimits& limits);

// The line to say once ("warning: ..."), when since the last call a run's
// end left running what its tool started outside the tool's own reach
// because it could not be told from other processes (POSIX without /proc);
// nothing otherwise.
[[nodiscard]] std::optional<std::string> take_untold_note();

// The lines to say ("warning: ..."), one per run since the last call whose
// tool left running what would not end (it could not be killed).
[[nodiscard]] std::vector<std::string> take_left_running_notes();

// --- Where the systems differ ---
// env_name_end: where the name of a NAME=VALUE entry ends, or npos when it
//   names nothing.
// compare_env_names: orders variable names the way the system tells
//   variables apart (<0, 0, >0).
// code_category: the category of the codes set_env and unset_env return.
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
inline std::string path_text(const std::filesystem::path& path) { return path.native(); }
inline std::filesystem::path text_path(std::string_view text) { return std::filesystem::path(text); }
inline std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }
inline constexpr std::string_view kPathSeparators = "/";
inline constexpr std::string_view kExecutableSuffix = "";
inline bool prepare_report_streams() noexcept { return is_terminal(1); }
#endif

}  // namespace trov::platform
