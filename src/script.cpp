#include "trov/script.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <system_error>

#include "msvcrt_quote.hpp"
#include "trov/file.hpp"
#include "trov/utf8.hpp"

namespace trov {

FixtureText& FixtureText::text(std::string_view bytes) {
  if (!pieces_.empty() && !pieces_.back().parent_pid) {
    pieces_.back().bytes += bytes;
  } else {
    pieces_.push_back({std::string(bytes), false});
  }
  return *this;
}

FixtureText& FixtureText::parent_pid() {
  pieces_.push_back({{}, true});
  return *this;
}

std::string FixtureText::render(unsigned long pid) const {
  std::string out;
  for (const Piece& p : pieces_) out += p.parent_pid ? std::to_string(pid) : p.bytes;
  return out;
}

namespace {

// The home's text and where a value names it: all of it, or its start
// followed by a separator.
struct HomeText {
  std::string text;
  std::string_view separators;

  // The rest of `value` after the home, or nullopt when it does not name it.
  [[nodiscard]] std::optional<std::string_view> rest(std::string_view value) const {
    if (text.empty() || !value.starts_with(text)) return std::nullopt;
    const std::string_view after = value.substr(text.size());
    if (!after.empty() && separators.find(after.front()) == std::string_view::npos) return std::nullopt;
    return after;
  }
};

// --- POSIX sh ---

// Bytes a terminal and a report carry unchanged inside single quotes:
// printable ASCII, line feeds, and UTF-8 of characters from U+00A0 on.
bool plain_for_sh(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n' || (c >= 0x20U && c < 0x7FU)) continue;
    // C1 controls are U+0080 to U+009F: C2 80 to C2 9F.
    if (c == 0xC2U && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) < 0xA0U) return false;
    if (c < 0x80U) return false;
  }
  return true;
}

std::string single_quoted(std::string_view bytes) {
  std::string out = "'";
  for (const char c : bytes) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// `bytes` as a printf format that prints exactly them, for inside single
// quotes: printable ASCII as it is, everything else in octal, and no
// leading dash that printf could take for an option.
std::string printf_format(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '%') {
      out += "%%";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "'\\''";
    } else if (c >= 0x20U && c < 0x7FU && !(i == 0 && c == '-')) {
      out += static_cast<char>(c);
    } else {
      char octal[5];
      static_cast<void>(std::snprintf(octal, sizeof octal, "\\%03o", c));
      out += octal;
    }
  }
  return out;
}

// Builds the words of a script; a value with bytes that cannot stand in
// quotes is first put in a variable by printf, line by line above.
class ShWords {
 public:
  explicit ShWords(HomeText home) : home_(std::move(home)) {}

  // One word that the shell turns into exactly `value`.
  std::string word(std::string_view value) {
    if (const std::optional<std::string_view> rest = home_.rest(value)) {
      return rest->empty() ? "\"$trov_home\"" : "\"$trov_home\"" + literal(*rest);
    }
    return literal(value);
  }

  // The lines that set the variables the words use.
  [[nodiscard]] const std::string& setup() const noexcept { return setup_; }

 private:
  std::string literal(std::string_view value) {
    if (plain_for_sh(value)) return single_quoted(value);
    // $( ) drops trailing line feeds; the underscore keeps them.
    const std::string name = "trov_value_" + std::to_string(++count_);
    setup_ += name + "=$(printf '" + printf_format(value) + "_'); " + name + "=${" + name + "%_}\n";
    return "\"$" + name + "\"";
  }

  HomeText home_;
  std::string setup_;
  int count_ = 0;
};

bool shell_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (const char c : name) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// `text` as one comment line: a line feed becomes a space, and a byte that
// a terminal could mangle (a control character, a byte that is not UTF-8)
// is shown as \xNN, so that the script stays printable UTF-8.
std::string comment(std::string_view text) {
  std::string out = "# ";
  const auto shown = [&out](unsigned char c) {
    char escape[5];
    static_cast<void>(std::snprintf(escape, sizeof escape, "\\x%02X", c));
    out += escape;
  };
  while (!text.empty()) {
    const std::size_t valid = utf8_valid_prefix(text);
    for (std::size_t i = 0; i < valid; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\n') {
        out += ' ';
      } else if (c < 0x20U || c == 0x7FU) {
        shown(c);
      } else if (c == 0xC2U && static_cast<unsigned char>(text[i + 1]) < 0xA0U) {
        // A C1 control: C2 80 to C2 9F, whole within the valid prefix.
        shown(c);
        shown(static_cast<unsigned char>(text[++i]));
      } else {
        out += text[i];
      }
    }
    text.remove_prefix(valid);
    if (!text.empty()) {
      shown(static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
    }
  }
  return out + '\n';
}

// --- cmd.exe ---

// Appends `text` to a batch line as cmd must read it: percent signs
// doubled everywhere, and outside double quotes (which cmd counts by
// itself, knowing nothing of backslash escapes) its special characters
// escaped with a caret.
void append_cmd(std::string& line, std::string_view text, bool& quoted) {
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '%') {
      line += '%';
    } else if (!quoted && std::string_view("&|<>^()").find(c) != std::string_view::npos) {
      line += '^';
    }
    line += c;
  }
}

bool cmd_carries(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// `value` for a batch line, the home written as %trov_home% (expanded
// inside quotes, where whatever the path holds is safe).
std::string cmd_value(const HomeText& home, std::string_view value, bool& quoted) {
  std::string out;
  if (const std::optional<std::string_view> rest = home.rest(value)) {
    out += "%trov_home%";
    append_cmd(out, *rest, quoted);
  } else {
    append_cmd(out, value, quoted);
  }
  return out;
}

}  // namespace

std::string sh_script(const Rerun& rerun) {
  const Command& command = rerun.command;
  ShWords words({path_to_text(rerun.home), "/"});
  std::string body;
  std::set<std::filesystem::path> made;
  const auto make_directory = [&](const std::filesystem::path& dir) {
    if (dir.empty() || made.contains(dir)) return;
    body += "mkdir -p \"$trov_home\"/" + words.word(dir.generic_string()) + '\n';
    for (std::filesystem::path d = dir; !d.empty(); d = d.parent_path()) made.insert(d);
  };
  for (const FixtureEntry& entry : rerun.fixture) {
    if (!entry.content) {
      make_directory(entry.relative);
      continue;
    }
    make_directory(entry.relative.parent_path());
    const std::string target = "\"$trov_home\"/" + words.word(entry.relative.generic_string());
    std::string format;
    std::string args;
    for (const FixtureText::Piece& piece : entry.content->pieces()) {
      if (piece.parent_pid) {
        format += "%s";
        args += " \"$$\"";
      } else {
        format += printf_format(piece.bytes);
      }
    }
    if (format.empty()) {
      body += ": > ";
    } else {
      body += "printf '";
      body += format;
      body += "'";
      body += args;
      body += " > ";
    }
    body += target;
    body += '\n';
  }
  std::string removed;
  std::string set;
  std::string skipped;
  for (const auto& [name, value] : command.env_changes()) {
    if (!shell_name(name)) {
      skipped += comment("sh cannot name the variable " + name + ", so it is left as it is");
      continue;
    }
    if (value) {
      set += ' ' + name + '=' + words.word(*value);
    } else {
      removed += ' ' + name;
    }
  }
  // A program named without a slash is a file of the current directory,
  // as the run had it, never one found on PATH.
  const std::string& program = command.program();
  std::string exec = "exec " + words.word(program.find('/') == std::string::npos ? "./" + program : program);
  for (const std::string& arg : command.args()) exec += ' ' + words.word(arg);

  std::string script = comment("Reruns " + rerun.title + " by hand, as it ran: run it with sh (sh FILE, or paste it into sh).");
  script +=
      "# A fresh home holds what the test wrote, the tool starts with the same environment changes and input,\n"
      "# and its exit status is printed on stderr after its own output.\n"
      "trov_home=$(mktemp -d \"${TMPDIR:-/tmp}/trov-rerun.XXXXXX\") || exit 1\n";
  script += words.setup() + body + skipped;
  // The shell's own word on a program a signal ended ("Killed") goes to
  // /dev/null; the program's standard error goes where the script's does.
  script += "exec 3>&2\n{ printf '" + printf_format(command.input()) + "' | (\n  exec 2>&3 3>&-\n";
  if (!removed.empty()) script += "  unset" + removed + '\n';
  if (!set.empty()) script += "  export" + set + '\n';
  script += "  " + exec + "\n); } 2>/dev/null\n";
  script +=
      "trov_status=$?\n"
      "exec 3>&-\n"
      "chmod -R u+rwx \"$trov_home\" 2>/dev/null\n"
      "rm -rf \"$trov_home\"\n"
      "if [ \"$trov_status\" -gt 128 ] && trov_signal=$(kill -l \"$trov_status\" 2>/dev/null); then\n"
      "  echo \"status=signal: $((trov_status - 128)) (SIG$trov_signal)\" >&2\n"
      "else\n"
      "  echo \"status=exit status: $trov_status\" >&2\n"
      "fi\n"
      "exit \"$trov_status\"\n";
  return script;
}

std::string cmd_script(const Rerun& rerun, std::string_view kit) {
  const Command& command = rerun.command;
  const HomeText home{path_to_text(rerun.home), "\\/"};
  std::string lines;
  for (const auto& [name, value] : command.env_changes()) {
    if (value && !cmd_carries(*value)) {
      lines += "rem cmd cannot set " + name + " to a value that holds a line break, so it is left as it is\r\n";
      continue;
    }
    if (value && value->empty()) {
      lines += "rem cmd cannot set " + name + " to an empty value (set ";
      lines += name + "= removes it), so it is removed\r\n";
    }
    bool quoted = false;
    lines += "set ";
    append_cmd(lines, "\"" + name + "=", quoted);
    if (value) lines += cmd_value(home, *value, quoted);
    append_cmd(lines, "\"", quoted);
    lines += "\r\n";
  }
  // argv[0] is read up to the next quote with no escapes, and a path holds no quote.
  bool quoted = false;
  bool bare_home = false;
  std::string run;
  append_cmd(run, "\"", quoted);
  run += cmd_value(home, command.program(), quoted);
  append_cmd(run, "\"", quoted);
  for (const std::string& arg : command.args()) {
    run += ' ';
    if (!cmd_carries(arg)) {
      lines += "rem an argument holds a line break, which cmd cannot pass: it is passed without it\r\n";
    }
    std::string plain;
    for (const char c : arg) {
      if (c != '\r' && c != '\n') plain += c;
    }
    const std::optional<std::string_view> rest = home.rest(plain);
    std::string quoted_arg;
    detail::append_msvcrt_argument(quoted_arg, std::string_view(rest ? std::string(*rest) : plain), rest.has_value());
    if (rest) {
      // Inside cmd's quotes the home's own characters are safe; where an
      // earlier argument left cmd inside them (with an odd number of
      // quotes), this quote ends them, and the home goes with a caret
      // before each character cmd reads specially.
      append_cmd(run, "\"", quoted);
      run += quoted ? "%trov_home%" : "%trov_bare_home%";
      bare_home = bare_home || !quoted;
      append_cmd(run, std::string_view(quoted_arg).substr(1), quoted);
    } else {
      append_cmd(run, quoted_arg, quoted);
    }
  }

  bool kit_quoted = false;
  std::string kit_line = "set ";
  append_cmd(kit_line, "\"trov_kit=", kit_quoted);
  kit_line += kit == "%~dp0" ? std::string(kit) : [&] {
    std::string k;
    append_cmd(k, kit, kit_quoted);
    return k;
  }();
  append_cmd(kit_line, "\"", kit_quoted);

  std::string script = "@echo off\r\n";
  script += "rem Reruns " + rerun.title + " by hand, as it ran: run it with cmd /c FILE.\r\n";
  script +=
      "rem A fresh home holds what the test wrote, the tool starts with the same environment changes and\r\n"
      "rem input, and its exit status is printed on stderr after its own output. The input and the files\r\n"
      "rem come from the kit of the kept home; the live-instance record keeps the process id it was\r\n"
      "rem written with, since cmd cannot know its own.\r\n"
      "setlocal EnableExtensions DisableDelayedExpansion\r\n";
  // A batch file is read in the console's code page: UTF-8 beyond ASCII needs 65001.
  const std::string commands = kit_line + lines + run;
  if (std::any_of(commands.begin(), commands.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80U; })) {
    script += "chcp 65001 >nul\r\n";
  }
  script += kit_line + "\r\n";
  script += "if \"%trov_kit:~-1%\"==\"\\\" set \"trov_kit=%trov_kit:~0,-1%\"\r\n";
  script +=
      "if not exist \"%trov_kit%\\stdin\" (\r\n"
      "  >&2 echo This rerun takes its input from the kit of a kept home, and there is none: run the suite again with --keep-failed.\r\n"
      "  exit /b 1\r\n"
      ")\r\n"
      "rem Where the system makes temporary directories: TMP, else TEMP.\r\n"
      "set \"trov_home=%TEMP%\"\r\n"
      "if defined TMP set \"trov_home=%TMP%\"\r\n"
      "set \"trov_home=%trov_home%\\trov-rerun-%RANDOM%%RANDOM%\"\r\n"
      "mkdir \"%trov_home%\"\r\n"
      "if not exist \"%trov_home%\" exit /b 1\r\n"
      "rem Private to the user, as the suite's home is.\r\n"
      "icacls \"%trov_home%\" /inheritance:r /grant:r \"%USERNAME%:(OI)(CI)F\" >nul 2>&1\r\n";
  if (bare_home) {
    script += "rem The home with a caret before each character cmd reads specially, for outside its quotes.\r\n";
    script += "set \"trov_bare_home=%trov_home:^=^^%\"\r\n";
    for (const char c : std::string_view("&|<>()")) {
      script += std::string("set \"trov_bare_home=%trov_bare_home:") + c + "=^" + c + "%\"\r\n";
    }
  }
  script +=
      "if exist \"%trov_kit%\\fixture\" xcopy /e /i /q /h /y \"%trov_kit%\\fixture\" \"%trov_home%\" >nul\r\n";
  script += lines;
  // The input first: a line whose arguments leave cmd inside a quote would
  // pass a redirection at its end to the program.
  script += "< \"%trov_kit%\\stdin\" " + run + "\r\n";
  script +=
      "set trov_status=%errorlevel%\r\n"
      "rmdir /s /q \"%trov_home%\"\r\n"
      "set \"trov_shown=%trov_status%\"\r\n"
      "rem A code is shown unsigned, as the suite shows it: cmd's numbers are signed.\r\n"
      "if %trov_status% lss 0 call :unsigned\r\n"
      "rem Redirected in front: cmd would print the blank before a redirection at the end.\r\n"
      ">&2 echo status=exit status: %trov_shown%\r\n"
      "exit /b %trov_status%\r\n"
      ":unsigned\r\n"
      "set /a \"trov_x=-(trov_status+1)\"\r\n"
      "set /a \"trov_high=42949 - trov_x / 100000, trov_low=67295 - trov_x %% 100000\"\r\n"
      "if %trov_low% lss 0 set /a \"trov_low+=100000, trov_high-=1\"\r\n"
      "set \"trov_low=00000%trov_low%\"\r\n"
      "set \"trov_shown=%trov_high%%trov_low:~-5%\"\r\n"
      "goto :eof\r\n";
  return script;
}

std::string_view kit_script_name() {
#ifdef _WIN32
  return "reproduce.cmd";
#else
  return "reproduce.sh";
#endif
}

void write_kit(const Rerun& rerun, const std::filesystem::path& kit, unsigned long pid) {
  const std::string where = "cannot write the kit " + path_to_text(kit);
  std::error_code ec;
  std::filesystem::create_directory(kit, ec);
  if (ec) throw std::system_error(ec, where);
  if (!std::filesystem::is_empty(kit, ec) || ec) {
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::file_exists), where + ": it already holds one");
  }
  std::filesystem::permissions(kit, std::filesystem::perms::owner_all, ec);
  write_file(kit / "stdin", rerun.command.input());
  const std::filesystem::path fixture = kit / "fixture";
  std::filesystem::create_directory(fixture, ec);
  if (ec) throw std::system_error(ec, where);
  for (const FixtureEntry& entry : rerun.fixture) {
    const std::filesystem::path target = fixture / entry.relative;
    std::filesystem::create_directories(entry.content ? target.parent_path() : target, ec);
    if (ec) throw std::system_error(ec, where);
    if (entry.content) write_file(target, entry.content->render(pid));
  }
#ifdef _WIN32
  write_file(kit / kit_script_name(), cmd_script(rerun, "%~dp0"));
#else
  write_file(kit / kit_script_name(), sh_script(rerun));
#endif
}

}  // namespace trov
