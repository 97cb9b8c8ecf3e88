// Scripts that run a command again by hand, as it ran: in a fresh home that
// holds the same files, with the same program, arguments, environment
// changes and input.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trov/process.hpp"

namespace trov {

// The bytes of a file, some of which stand for the process that starts the
// command (in decimal): a rerun puts its own process there.
class FixtureText {
 public:
  // One run of bytes, or the place of the starting process's id.
  struct Piece {
    std::string bytes;
    bool parent_pid;
  };

  FixtureText() = default;
  // Text that holds no process id.
  explicit FixtureText(std::string_view bytes) { text(bytes); }

  // Appends bytes.
  FixtureText& text(std::string_view bytes);
  // Appends the place of the starting process's id.
  FixtureText& parent_pid();

  // The bytes with `pid` in each place of the starting process's id.
  [[nodiscard]] std::string render(unsigned long pid) const;
  [[nodiscard]] const std::vector<Piece>& pieces() const noexcept { return pieces_; }

 private:
  std::vector<Piece> pieces_;
};

// What a command's home held before it ran: a file, or without content a
// directory, by its path below the home.
struct FixtureEntry {
  std::filesystem::path relative;
  std::optional<FixtureText> content;
};

// One run to make again by hand.
struct Rerun {
  // What ran, for the script's first line, as in "the tool run of NAME".
  std::string title;
  // The program, its arguments, its environment changes and its input.
  Command command;
  // The directory the command's values name as its home; every value that
  // is this path, or starts with it, names the rerun's fresh home instead.
  std::filesystem::path home;
  // What the home held when the command started, in the order it was made.
  std::vector<FixtureEntry> fixture;
};

// A POSIX sh script (run it with sh, or paste it into sh): makes a fresh
// home under $TMPDIR with the fixture, the starting process's id being the
// script's own shell, which starts the program; runs it with the changes
// applied over the shell's environment and the input on a pipe; removes the
// home; prints "status=" and the status as ExitStatus renders it on
// standard error (a status above 128 as the signal sh takes it for), and
// exits with it. Every byte of every value is quoted so that it arrives
// unchanged, and the script itself is printable UTF-8.
[[nodiscard]] std::string sh_script(const Rerun& rerun);

// A batch file for cmd.exe (cmd /c FILE) that does the same with the input
// and the fixture of the kit at `kit` (see write_kit), which cmd cannot make
// itself: a directory, or "%~dp0" for the batch file's own. cmd cannot
// know its own process id, so the fixture keeps the one the kit was
// written with. A value cmd cannot carry is left out, and the script says
// so: one holding a line break is not set, an empty one is removed.
[[nodiscard]] std::string cmd_script(const Rerun& rerun, std::string_view kit);

// The name of this system's script in a kit: "reproduce.sh" on POSIX,
// "reproduce.cmd" on Windows.
[[nodiscard]] std::string_view kit_script_name();

// Fills the directory `kit` (made when missing; it must be empty) with the input
// ("stdin"), the fixture as `pid` filled it ("fixture/"), and the script of
// this system that reruns from the kit with nothing else needed. Throws
// std::system_error naming what failed.
void write_kit(const Rerun& rerun, const std::filesystem::path& kit, unsigned long pid);

}  // namespace trov
