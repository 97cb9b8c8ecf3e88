// Scripts that rerun a command by hand, run for real by the system's shell:
// the program must get exactly what the command gave it, in a fresh home
// holding the fixture, and the script must say how it ended.
#include "trov/script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "probe_report.hpp"
#include "support.hpp"
#include "trov/env.hpp"
#include "trov/file.hpp"
#include "trov/process.hpp"
#include "trov/temp_dir.hpp"
#include "trov/utf8.hpp"

namespace script_test {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using selftest::parse_report;
using selftest::Report;

using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The shell of this system running `file`, as a user would run a script.
trov::Command shell_running(const fs::path& file) {
#ifdef _WIN32
  const std::optional<std::string> comspec = trov::env_get("ComSpec");
  trov::Command command(comspec.value_or("C:\\windows\\system32\\cmd.exe"));
  command.arg("/c").arg(trov::path_to_text(file));
#else
  trov::Command command("/bin/sh");
  command.arg(trov::path_to_text(file));
#endif
  return command;
}

// Saves `script` in `dir` and runs it there with `env` in the shell's own
// environment; the script's home goes under `tmp`.
trov::Output run_script(const std::string& script, const fs::path& dir, const fs::path& tmp, const EnvList& env = {}) {
#ifdef _WIN32
  const fs::path file = dir / "rerun.cmd";
#else
  const fs::path file = dir / "rerun.sh";
#endif
  trov::write_file(file, script);
  trov::Command command = shell_running(file);
  command.env(support::kTempVariable, trov::path_to_text(tmp));
#ifdef _WIN32
  command.env("TEMP", trov::path_to_text(tmp));
#endif
  for (const auto& [name, value] : env) {
    if (value) {
      command.env(name, *value);
    } else {
      command.env_remove(name);
    }
  }
  return trov::run(command);
}

// The last line of `text`, without its line feed (and CR, from cmd).
std::string last_line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return std::string(text.substr(text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1));
}

trov::Command probe_report() { return std::move(trov::Command(TROV_PROBE).arg("report")); }

// Values of every kind the shell could mangle, which must arrive unchanged.
#ifdef _WIN32
// cmd carries no line break; Wine's cmd reads a batch file in the OEM code
// page and, without a console, takes no chcp 65001, so only Windows gets
// text beyond ASCII.
const std::vector<std::string> kValues = [] {
  std::vector<std::string> values = {"plain", "it's quoted", "two  spaces", "100% ^ & | < > ( ) \"q\" \\",
                                     "trailing backslash\\", "\"", "!bang!", "%PATH%", "-leading-dash", "",
                                     "a\"b c\"d", "odd \" & <quote>"};
  if (!support::under_wine()) values.emplace_back("Zo\xC3\xAB \xE4\xB8\xAD");
  return values;
}();
#else
const std::vector<std::string> kValues = {
    "plain", "it's quoted", "two  spaces", "line\nbreak", "\xFF\xFE not UTF-8", "-leading-dash", "tab\there",
    "cr\rhere", "100% \\ $HOME `date` \"q\" ;|&*?", "trailing line feeds\n\n", "", "Zo\xC3\xAB \xE4\xB8\xAD",
    "\xC2\x85 a C1 control", "--", std::string("\x01\x7F", 2)};
#endif

class Script : public ::testing::Test {
 protected:
  const trov::TempDir tmp = trov::TempDir::create();      // where scripts make their homes
  const trov::TempDir work = trov::TempDir::create();     // where they are saved, and kits go
  const trov::TempDir old_home = trov::TempDir::create(); // the home of the run being redone

  // A rerun of the probe reporting, given every value as an argument and a
  // variable of its own, with TROV_REMOVED removed and `input` on stdin.
  [[nodiscard]] trov::Rerun values_rerun(const std::string& input) const {
    trov::Command command = probe_report();
    for (std::size_t i = 0; i < kValues.size(); ++i) {
      command.arg(kValues[i]);
      command.env("TROV_VALUE_" + std::to_string(i), kValues[i]);
    }
    command.env_remove("TROV_REMOVED");
    command.input(input);
    return {"a check", std::move(command), old_home.path(), {}};
  }

  static void expect_values_arrived(const Report& r, const std::string& input) {
    ASSERT_EQ(r.argv.size(), kValues.size() + 2) << ::testing::PrintToString(r.argv);
    for (std::size_t i = 0; i < kValues.size(); ++i) {
      EXPECT_EQ(r.argv[i + 2], kValues[i]) << "argument " << i;
#ifdef _WIN32
      // cmd's set removes a variable it would set to nothing.
      if (kValues[i].empty()) {
        EXPECT_TRUE(r.values("TROV_VALUE_" + std::to_string(i)).empty()) << "variable " << i;
        continue;
      }
#endif
      EXPECT_EQ(r.values("TROV_VALUE_" + std::to_string(i)), std::vector<std::string>{kValues[i]}) << "variable " << i;
    }
    EXPECT_TRUE(r.values("TROV_REMOVED").empty()) << "a removed variable reached the program";
    EXPECT_EQ(r.stdin_bytes, input);
  }
};

std::string every_byte() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// One kind of byte a script must quote.
struct ByteClass {
  const char* name;
  std::string bytes;
};

// A value holding bytes of one class, and where they are in it.
struct Placed {
  std::string where;
  std::string value;
};

#ifndef _WIN32

TEST_F(Script, GivesTheProgramExactlyTheArgumentsEnvironmentAndInput) {
  std::string input = every_byte() + "%s %% \\ ' -";
  for (const std::string& v : kValues) input += v + '\0';
  const std::string script = trov::sh_script(values_rerun(input));
  EXPECT_TRUE(trov::is_valid_utf8(script)) << "a report carries only UTF-8";
  const trov::Output output = run_script(script, work.path(), tmp.path(), {{"TROV_REMOVED", "present"}});
  ASSERT_EQ(output.status, trov::ExitStatus::exited(0)) << output.err.view();
  expect_values_arrived(parse_report(output.out.view()), input);
  EXPECT_EQ(output.err.view(), "status=exit status: 0\n");
}

TEST_F(Script, MakesAFreshPrivateHomeWithTheFixtureAndRemovesIt) {
  trov::Command command("/bin/sh");
  command.arg("-c").arg(
      "cd \"$TROV_HOME\" && find . | sort && cat a/record && echo && echo \"ppid=$PPID\" && "
      "ls -ld . | cut -c1-10 && pwd && echo \"$INSIDE\"");
  command.env("TROV_HOME", trov::path_to_text(old_home.path())).env("LC_ALL", "C");
  command.env("INSIDE", trov::path_to_text(old_home.path() / "x y"));
  std::vector<trov::FixtureEntry> fixture = {
      {"a", std::nullopt},
      {"a/record", trov::FixtureText("pid=").parent_pid().text(";")},
      {"a/empty", trov::FixtureText()},
      {"b/c", std::nullopt},
      {"d/e/f", trov::FixtureText("deep")},  // in directories of no entry of their own
  };
  const trov::Output output =
      run_script(trov::sh_script({"a check", command, old_home.path(), fixture}), work.path(), tmp.path());
  ASSERT_EQ(output.status, trov::ExitStatus::exited(0)) << output.err.view();
  std::istringstream lines{std::string(output.out.view())};
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 14U) << output.out.view();
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 9),
            (std::vector<std::string>{".", "./a", "./a/empty", "./a/record", "./b", "./b/c", "./d", "./d/e",
                                      "./d/e/f"}));
  // The record names the program's parent: the script's own shell.
  ASSERT_THAT(got[9], StartsWith("pid="));
  EXPECT_EQ("ppid=" + got[9].substr(4, got[9].size() - 5), got[10]);
  EXPECT_EQ(got[11], "drwx------");
  const fs::path home = got[12];
  EXPECT_EQ(home.parent_path(), tmp.path());
  EXPECT_NE(home, old_home.path());
  EXPECT_EQ(got[13], got[12] + "/x y") << "a value below the old home names the same place in the new one";
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the script left its home behind";
}

const ByteClass kShClasses[] = {
    {"a quote", "'"},
    {"a double quote", "\""},
    {"a backslash", "\\"},
    {"a backslash and digits", "\\101"},
    {"a percent sign", "%s"},
    {"a dash", "-"},
    {"two dashes", "--"},
    {"shell syntax", "$x `y` ;&|*?<>(){}~#!="},
    {"a space", " "},
    {"a line feed", "\n"},
    {"two line feeds", "\n\n"},
    {"an underscore", "_"},
    {"digits", "17"},
    {"a tab", "\t"},
    {"a carriage return", "\r"},
    {"a control byte", "\x01"},
    {"an escape", "\x1B"},
    {"the last C0 control", "\x1F"},
    {"DEL", "\x7F"},
    {"a C1 control", "\xC2\x85"},
    {"the last C1 control", "\xC2\x9F"},
    {"a byte that is never UTF-8", "\xFF"},
    {"a lone continuation", "\x80"},
    {"a cut sequence", "\xE2\x82"},
    {"two-byte UTF-8", "\xC3\xA9"},
    {"four-byte UTF-8", "\xF0\x9F\x98\x80"},
};

// Where `text` holds a control character other than a line feed (C0, DEL
// or C1), or npos.
std::size_t unprintable_at(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20U && c != '\n') || c == 0x7FU) return i;
    if (c == 0xC2U && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0U) return i;
  }
  return std::string_view::npos;
}

// A value with `c` at one place, in each way a script writes a value: as it
// is (in single quotes, or through printf when `c` needs that), and beside
// a byte only printf writes, so that printf carries `c` too.
std::vector<Placed> placements(const ByteClass& c) {
  const std::string& b = c.bytes;
  const std::string name = c.name;
  return {
      {name + " alone", b},
      {name + " at the start", b + "x"},
      {name + " in the middle", "x" + b + "x"},
      {name + " at the end", "x" + b},
      {name + " at the start, with printf", b + "x\x02"},
      {name + " in the middle, with printf", "\x02x" + b + "x\x02"},
      {name + " at the end, with printf", "\x02x" + b},
  };
}

// What a terminal shows as it is goes into the script as it is, in single
// quotes: printable ASCII from the space to the tilde, line feeds, and
// characters from U+00A0 on (the first after the C1 controls).
TEST_F(Script, WritesPrintableValuesAsTheyAre) {
  for (const std::string value : {" ~", "a\nb", "\xC2\xA0", "caf\xC3\xA9", "\xF0\x9F\x98\x80"}) {
    trov::Command command = probe_report();
    command.arg(value);
    const std::string script = trov::sh_script({"a check", command, old_home.path(), {}});
    EXPECT_THAT(script, HasSubstr(" '" + value + "'")) << trov::debug_quote(value) << " in:\n" << script;
  }
}

// Every class at every place reaches the program unchanged as an argument,
// a variable's value (also after the home, which the script renames), a
// file's name and its content, and in the input.
TEST_F(Script, CarriesEveryByteClassAtEveryPlaceOfAValue) {
  std::vector<Placed> values;
  for (const ByteClass& c : kShClasses) {
    for (Placed& p : placements(c)) values.push_back(std::move(p));
  }
  const trov::TempDir copy = trov::TempDir::create();
  // A shell copies the home out before the probe reports the rest.
  trov::Command command("/bin/sh");
  command.arg("-c").arg("cp -R \"$TROV_HOME\"/. \"$1\" && shift && exec \"$@\"").arg("sh");
  command.arg(trov::path_to_text(copy.path())).arg(TROV_PROBE).arg("report");
  command.env("TROV_HOME", trov::path_to_text(old_home.path()));
  std::vector<trov::FixtureEntry> fixture = {{"files", std::nullopt}};
  // Files also carry NUL, which no argument or variable can.
  const std::string nul(1, '\0');
  const std::string contents_only[] = {nul, nul + "x", "x" + nul + "x", "x" + nul, "-" + nul};
  std::string input = "-n ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i].value;
    const std::string n = std::to_string(i);
    command.arg(v).env("TROV_VALUE_" + n, v).env("TROV_AT_" + n, trov::path_to_text(old_home.path() / v));
    fixture.push_back({fs::path("files") / v, trov::FixtureText(v)});
    input += v + nul;
  }
  for (std::size_t i = 0; i < std::size(contents_only); ++i) {
    fixture.push_back({"nul-" + std::to_string(i), trov::FixtureText(contents_only[i])});
    input += contents_only[i];
  }
  command.input(input);
  const std::string script = trov::sh_script({"a check", command, old_home.path(), fixture});
  EXPECT_TRUE(trov::is_valid_utf8(script)) << "a report carries only UTF-8";
  EXPECT_EQ(unprintable_at(script), std::string::npos) << "a byte a terminal could mangle, in:\n" << script;
  const trov::Output output = run_script(script, work.path(), tmp.path());
  ASSERT_EQ(output.status, trov::ExitStatus::exited(0)) << output.err.view();
  EXPECT_EQ(output.err.view(), "status=exit status: 0\n") << "the shell complained";
  const Report r = parse_report(output.out.view());
  ASSERT_EQ(r.argv.size(), values.size() + 2);
  const std::vector<std::string> home = r.values("TROV_HOME");
  ASSERT_EQ(home.size(), 1U);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i].value;
    const std::string n = std::to_string(i);
    const std::string& where = values[i].where;
    EXPECT_EQ(r.argv[i + 2], v) << "argument: " << where;
    EXPECT_EQ(r.values("TROV_VALUE_" + n), std::vector<std::string>{v}) << "variable: " << where;
    EXPECT_EQ(r.values("TROV_AT_" + n), std::vector<std::string>{home[0] + "/" + v}) << "path in the home: " << where;
    EXPECT_TRUE(fs::exists(copy.path() / "files" / v)) << "file name: " << where;
    EXPECT_EQ(read(copy.path() / "files" / v), v) << "file content: " << where;
  }
  for (std::size_t i = 0; i < std::size(contents_only); ++i) {
    EXPECT_EQ(read(copy.path() / ("nul-" + std::to_string(i))), contents_only[i]) << "file content with NUL " << i;
  }
  EXPECT_EQ(r.stdin_bytes, input);
}

// A variable whose name sh cannot write is left as the shell has it, and
// the script says so in a comment that stays printable whatever the name.
TEST_F(Script, LeavesAVariableShCannotNameAndSaysSo) {
  const std::string names[] = {"A-B", "1X", "0X", "9X", "", "A\x01" "B", "A\xFF", "A\xC2\x85", "A\nB",
                               "A\x1F" "B", "A\x7F" "B", "A\xC2\x9F" "B", "A\xFF" "B", "A~\xC2\xA0" "B"};
  // Each edge of the letters and digits a name may hold.
  const std::string named[] = {"TROV_NAMED", "az", "AZ", "x09", "_9"};
  trov::Command command = probe_report();
  for (const std::string& name : names) command.env(name, "set");
  for (const std::string& name : named) command.env(name, "set");
  const std::string script = trov::sh_script({"a check", command, old_home.path(), {}});
  EXPECT_TRUE(trov::is_valid_utf8(script)) << script;
  EXPECT_EQ(unprintable_at(script), std::string::npos) << "a byte a terminal could mangle, in:\n" << script;
  std::size_t said = 0;
  for (std::size_t at = 0; (at = script.find("\n# sh cannot name the variable ", at)) != std::string::npos; ++at) ++said;
  EXPECT_EQ(said, std::size(names)) << script;
  // Each byte a terminal could mangle shows as \xNN, the rest as it is: the
  // last C0 control, DEL, the last C1 control, a byte that is never UTF-8.
  for (const char* shown : {"A\\x01B", "A\\x1FB", "A\\x7FB", "A\\xC2\\x9FB", "A\\xFFB", "A B", "A~\xC2\xA0" "B"}) {
    EXPECT_THAT(script, HasSubstr("\n# sh cannot name the variable " + std::string(shown) + ", so")) << script;
  }
  const trov::Output output = run_script(script, work.path(), tmp.path());
  ASSERT_EQ(output.status, trov::ExitStatus::exited(0)) << output.err.view();
  EXPECT_EQ(output.err.view(), "status=exit status: 0\n");
  const Report r = parse_report(output.out.view());
  for (const std::string& name : named) EXPECT_EQ(r.values(name), std::vector<std::string>{"set"}) << name;
  for (const char* left : {"A-B", "1X", "0X", "9X"}) EXPECT_TRUE(r.values(left).empty()) << left;
}

// A program named without a slash is the file of that name in the current
// directory, as the run had it, even with another on PATH.
TEST_F(Script, RunsAProgramNamedWithoutASlashFromTheCurrentDirectory) {
  const fs::path decoys = work.path() / "on-path";
  fs::create_directory(decoys);
  for (const char* const text : {"tool", "-tool '\x01\xFF"}) {
    const std::string name = text;
    const fs::path here = work.path() / "here";
    fs::create_directory(here);
    fs::create_symlink(TROV_PROBE, here / name);
    trov::write_file(decoys / name, "#!/bin/sh\necho 'the one on PATH ran' >&2\nexit 7\n");
    fs::permissions(decoys / name, fs::perms::owner_all);
    trov::Command command(name);
    command.arg("report");
    const fs::path file = work.path() / "rerun.sh";
    trov::write_file(file, trov::sh_script({"a check", command, old_home.path(), {}}));
    trov::Command shell("/bin/sh");
    shell.arg("-c").arg("cd \"$1\" && exec /bin/sh \"$2\"").arg("sh").arg(here.string()).arg(file.string());
    shell.env(support::kTempVariable, trov::path_to_text(tmp.path()));
    shell.env("PATH", decoys.string() + ":" + trov::env_get("PATH").value_or("/usr/bin:/bin"));
    const trov::Output output = trov::run(shell);
    ASSERT_EQ(output.status, trov::ExitStatus::exited(0)) << trov::debug_quote(name) << ": " << output.err.view();
    const Report r = parse_report(output.out.view());
    ASSERT_EQ(r.argv.size(), 2U) << trov::debug_quote(name);
    EXPECT_EQ(r.argv[1], "report");
    fs::remove_all(here);
  }
}

struct Ending {
  const char* name;
  std::vector<std::string> probe_args;
  int script_exit;
};

TEST_F(Script, PrintsTheStatusAsTheSuiteShowsItAndExitsWithIt) {
  const Ending endings[] = {
      {"success", {"exit", "0"}, 0},
      {"exit 3", {"exit", "3"}, 3},
      {"SIGKILL", {"kill", "9"}, 128 + 9},
      {"SIGTERM", {"kill", "15"}, 128 + 15},
  };
  for (const Ending& e : endings) {
    trov::Command command(TROV_PROBE);
    for (const std::string& a : e.probe_args) command.arg(a);
    const std::string shown = trov::run(command).status.to_string();
    const trov::Output output =
        run_script(trov::sh_script({"a check", command, old_home.path(), {}}), work.path(), tmp.path());
    EXPECT_EQ(last_line(output.err.view()), "status=" + shown) << e.name;
    EXPECT_EQ(output.status, trov::ExitStatus::exited(static_cast<std::uint32_t>(e.script_exit))) << e.name;
  }
}

#else

TEST_F(Script, GivesTheProgramExactlyTheArgumentsEnvironmentAndInputFromTheKit) {
  const std::string input = every_byte() + "\r\n%PATH% ^&";
  const trov::Rerun rerun = values_rerun(input);
  const fs::path kit = work.path() / "home.kit";
  trov::write_kit(rerun, kit, 1);
  // The kit's own script, and the one a report prints, which names the kit.
  for (const fs::path& script : {kit / "reproduce.cmd", work.path() / "printed.cmd"}) {
    if (script.filename() == "printed.cmd") trov::write_file(script, trov::cmd_script(rerun, trov::path_to_text(kit)));
    trov::Command command = shell_running(script);
    command.env("TROV_REMOVED", "present").env("TEMP", trov::path_to_text(tmp.path()));
    const trov::Output output = trov::run(command);
    ASSERT_EQ(output.status, trov::ExitStatus::exited(0)) << script << ": " << output.err.view();
    expect_values_arrived(parse_report(output.out.view()), input);
    EXPECT_EQ(last_line(output.err.view()), "status=exit status: 0") << script;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << script << " left its home behind";
  }
}

// The characters cmd reads specially, and those the C runtime's argument
// rules do.
std::vector<ByteClass> cmd_classes() {
  std::vector<ByteClass> classes = {
      {"a percent sign", "%"},
      {"a variable in percent signs", "%PATH%"},
      {"a percent sign and a tilde", "%~1"},
      {"a double quote", "\""},
      {"two double quotes", "\"\""},
      {"a caret", "^"},
      {"an ampersand", "&"},
      {"a bar", "|"},
      {"angle brackets", "<>"},
      {"parentheses", "()"},
      {"exclamation marks", "!x!"},
      {"a space", " "},
      {"a tab", "\t"},
      {"a backslash", "\\"},
      {"two backslashes", "\\\\"},
      {"a backslash and a quote", "\\\""},
      {"a dash", "-"},
      {"an equals sign", "="},
      {"a semicolon and a comma", ";,"},
      {"an at sign", "@"},
  };
  // Wine's cmd reads a batch file in the OEM code page (see kValues).
  if (!support::under_wine()) classes.push_back({"UTF-8", "Zo\xC3\xAB \xE4\xB8\xAD"});
  return classes;
}

// Each class alone, at the start, middle and end, and after a quote, which
// turns cmd's own reading of the special characters around.
std::vector<Placed> cmd_placements(bool after_a_quote) {
  std::vector<Placed> placed;
  for (const ByteClass& c : cmd_classes()) {
    const std::string& b = c.bytes;
    const std::string name = c.name;
    if (after_a_quote) {
      placed.push_back({name + " in the middle, after a quote", "\"x" + b + "x"});
      placed.push_back({name + " at the end, after a quote", "\"x" + b});
    } else {
      placed.push_back({name + " alone", b});
      placed.push_back({name + " at the start", b + "x"});
      placed.push_back({name + " in the middle", "x" + b + "x"});
      placed.push_back({name + " at the end", "x" + b});
    }
  }
  return placed;
}

// Runs the kit's script of a probe given each value as an argument and a
// variable of its own, alone or after the home, which the script renames;
// checks what arrived (the arguments only when `arguments`).
void expect_carried(const std::vector<Placed>& values, const fs::path& work, const fs::path& tmp,
                    const fs::path& old_home, bool arguments = true) {
  // Two runs, so that the command line stays well inside cmd's 8,191 characters.
  for (const bool in_home : {false, true}) {
    const std::string prefix = in_home ? trov::path_to_text(old_home) + "\\" : std::string();
    trov::Command command = probe_report();
    command.env("TROV_HOME", trov::path_to_text(old_home));
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string n = std::to_string(i);
      command.arg(prefix + values[i].value).env("TROV_VALUE_" + n, prefix + values[i].value);
    }
    const fs::path kit = work / (in_home ? "home.kit" : "plain.kit");
    fs::remove_all(kit);
    trov::write_kit({"a check", command, old_home, {}}, kit, 1);
    const trov::Output output =
        trov::run(shell_running(kit / "reproduce.cmd").env("TEMP", trov::path_to_text(tmp)));
    ASSERT_EQ(output.status, trov::ExitStatus::exited(0)) << output.err.view();
    EXPECT_EQ(last_line(output.err.view()), "status=exit status: 0");
    const Report r = parse_report(output.out.view());
    const std::vector<std::string> home = r.values("TROV_HOME");
    ASSERT_EQ(home.size(), 1U);
    ASSERT_EQ(r.argv.size(), values.size() + 2) << ::testing::PrintToString(r.argv);
    const std::string arrived_prefix = in_home ? home[0] + "\\" : std::string();
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string where = values[i].where + (in_home ? ", after the home" : "");
      if (arguments) {
        EXPECT_EQ(r.argv[i + 2], arrived_prefix + values[i].value) << "argument: " << where;
      }
      EXPECT_EQ(r.values("TROV_VALUE_" + std::to_string(i)), std::vector<std::string>{arrived_prefix + values[i].value})
          << "variable: " << where;
    }
  }
}

TEST_F(Script, CarriesEveryByteClassAtEveryPlaceOfAValue) {
  expect_carried(cmd_placements(false), work.path(), tmp.path(), old_home.path());
}

// A quote in a value is escaped for the C runtime (\"), which cmd knows
// nothing of: cmd counts it as a quote of its own, so what follows it is
// outside cmd's quotes, where its special characters need carets.
TEST_F(Script, CarriesEveryByteClassAfterAQuote) {
  const bool wine = support::under_wine();
  expect_carried(cmd_placements(true), work.path(), tmp.path(), old_home.path(), !wine);
  if (wine) {
    GTEST_SKIP() << "the variables arrived; the arguments are not checked under Wine, whose cmd keeps the caret "
                    "of ^^ or ^( after an escaped quote when more quotes follow on the line, where Windows' removes it";
  }
}

TEST_F(Script, WithoutAKitSaysWhatItNeeds) {
  const trov::Output output = run_script(trov::cmd_script(values_rerun("x"), trov::path_to_text(work.path() / "none.kit")),
                                         work.path(), tmp.path());
  EXPECT_EQ(output.status, trov::ExitStatus::exited(1));
  EXPECT_THAT(std::string(output.err.view()), HasSubstr("run the suite again with --keep-failed"));
  EXPECT_EQ(output.out.view(), "");
}

TEST_F(Script, PrintsTheStatusUnsignedAsTheSuiteShowsIt) {
  for (const char* code : {"0", "3", "0xC0000005", "0xFFFFFFFF", "0x80000000"}) {
    trov::Command command(TROV_PROBE);
    command.arg("exit").arg(code);
    const std::string shown = trov::run(command).status.to_string();
    const trov::Rerun rerun{"a check", command, old_home.path(), {}};
    const fs::path kit = work.path() / (std::string(code) + ".kit");
    trov::write_kit(rerun, kit, 1);
    const trov::Output output = trov::run(shell_running(kit / "reproduce.cmd").env("TEMP", trov::path_to_text(tmp.path())));
    EXPECT_EQ(last_line(output.err.view()), "status=" + shown) << code;
  }
}

#endif

// --- The batch file as cmd reads it, on any system ---
//
// The batch file is made by portable code; this reads its lines as cmd
// does, as far as the script's own lines need: first the percent signs
// (%% is one, %NAME% a variable's value, %NAME:A=B% that value with each A
// made B, %~dp0 the batch file's directory), then the quotes, which cmd
// counts by itself, and outside them a caret, which makes the next
// character plain, and the operators & | < >. A line it cannot read so
// throws, naming the line.

using Vars = std::map<std::string, std::string>;

[[noreturn]] void unreadable(std::string_view why, std::string_view line) {
  throw std::runtime_error(std::string(why) + " in the batch line " + trov::debug_quote(line));
}

std::string cmd_expanded(std::string_view line, const Vars& vars) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') {
      out += line[i];
    } else if (line.substr(i).starts_with("%%")) {
      out += '%';
      ++i;
    } else if (line.substr(i).starts_with("%~dp0")) {
      out += vars.at("~dp0");
      i += 4;
    } else {
      const std::size_t end = line.find('%', i + 1);
      if (end == std::string_view::npos) unreadable("a lone percent sign", line);
      const std::string_view name_and_change = line.substr(i + 1, end - i - 1);
      const std::string_view name = name_and_change.substr(0, name_and_change.find(':'));
      const auto var = vars.find(std::string(name));
      if (var == vars.end()) unreadable("a variable of the user's", line);
      std::string value = var->second;
      if (name.size() < name_and_change.size()) {
        const std::string_view change = name_and_change.substr(name.size() + 1);
        const std::size_t equals = change.find('=');
        if (equals == 0 || equals == std::string_view::npos) unreadable("a change that is not A=B", line);
        const std::string from(change.substr(0, equals));
        const std::string to(change.substr(equals + 1));
        for (std::size_t at = 0; (at = value.find(from, at)) != std::string::npos; at += to.size()) {
          value.replace(at, from.size(), to);
        }
      }
      out += value;
      i = end;
    }
  }
  return out;
}

std::string cmd_read(std::string_view line, const Vars& vars) {
  const std::string expanded = cmd_expanded(line, vars);
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < expanded.size(); ++i) {
    const char c = expanded[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '^') {
      if (i + 1 == expanded.size()) unreadable("a caret that continues the line", line);
      out += expanded[++i];
      continue;
    } else if (!quoted && std::string_view("&|<>").find(c) != std::string_view::npos) {
      unreadable("an operator outside quotes", line);
    }
    out += c;
  }
  return out;
}

// set "NAME=VALUE": from the first quote to the last; nothing after the
// equals sign removes the variable.
std::pair<std::string, std::optional<std::string>> cmd_set(std::string_view line, const Vars& vars) {
  std::string text = cmd_read(line, vars);
  if (!text.starts_with("set \"")) unreadable("no quoted set", line);
  text.erase(0, 5);
  if (const std::size_t last = text.rfind('"'); last != std::string::npos) text.erase(last);
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) unreadable("a set without a name", line);
  std::string value = text.substr(equals + 1);
  if (value.empty()) return {text.substr(0, equals), std::nullopt};
  return {text.substr(0, equals), std::move(value)};
}

// The program's arguments as the C runtime splits its command line: the
// program up to the next quote, then words apart at blanks outside
// quotes, 2n backslashes and a quote being n and a quote that opens or
// closes, 2n+1 and a quote n and a quote.
std::vector<std::string> msvcrt_argv(std::string_view line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  if (line.starts_with('"')) {
    i = line.find('"', 1);
    if (i == std::string_view::npos) unreadable("a program without its closing quote", line);
    argv.emplace_back(line.substr(1, i - 1));
    ++i;
  } else {
    i = std::min(line.find_first_of(" \t"), line.size());
    argv.emplace_back(line.substr(0, i));
  }
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return argv;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else if (backslashes > 0) {
        arg.append(backslashes, '\\');
      } else {
        arg += line[i++];
      }
    }
    argv.push_back(std::move(arg));
  }
}

// What a batch file does for the command, read as cmd reads it.
struct CmdRun {
  std::string kit;             // trov_kit, the kit's directory
  bool utf8 = false;           // it takes the code page of UTF-8 before any command line
  std::vector<std::string> remarks;  // what it says of a value it cannot carry
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // each variable set, or removed
  std::vector<std::string> argv;     // the program and its arguments
};

CmdRun cmd_run(const std::string& script, const Vars& vars) {
  if (script.find('\0') != std::string::npos) unreadable("a NUL", script);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < script.size();) {
    std::size_t end = script.find('\n', at);
    if (end == std::string::npos) end = script.size();
    std::string line = script.substr(at, end - at);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  const std::string run_prefix = "< \"%trov_kit%\\stdin\" ";
  const auto run = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(run_prefix); });
  const auto changes = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("if exist \"%trov_kit%\\fixture\" xcopy ");
  });
  const auto kit = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("set \"trov_kit="); });
  if (run == lines.end() || changes == lines.end() || kit == lines.end() || changes > run) {
    unreadable("not the lines of a rerun", script);
  }
  CmdRun out;
  out.kit = cmd_set(*kit, vars).second.value_or("");
  // Variables of the script's own that the lines below read.
  Vars known = vars;
  for (auto l = kit; l != changes; ++l) {
    if (!l->starts_with("set \"trov_bare_home=")) continue;
    const auto [name, value] = cmd_set(*l, known);
    known[name] = value.value_or("");
  }
  out.utf8 = std::find(lines.begin(), kit, "chcp 65001 >nul") != kit;
  for (auto l = changes + 1; l != run; ++l) {
    if (l->starts_with("rem ")) {
      out.remarks.push_back(l->substr(4));
    } else {
      out.env.push_back(cmd_set(*l, known));
    }
  }
  out.argv = msvcrt_argv(cmd_read(run->substr(run_prefix.size()), known));
  return out;
}

// Every value of a command lands where it did, as cmd and the C runtime
// read the batch file: whatever cmd reads specially, alone, within a word
// and after a quote (which turns cmd's reading around), also after the
// home, which the batch file names by its own; a value with a line break
// is said to be left out, and an empty one to be removed.
TEST(CmdScript, CarriesEachValueAsCmdReadsIt) {
  const std::string old_home = "C:\\old (home) & 100%^";
  const std::string new_home = "D:\\new (home) & 50%^!x!";
  std::vector<std::string> values;
  for (const char* b : {"%", "%PATH%", "%~1", "\"", "\"\"", "^", "&", "|", "<>", "()", "!x!", " ", "\t", "\\",
                        "\\\\", "\\\"", "-", "=", ";,", "@", "\xC3\xA9"}) {
    const std::string bytes = b;
    for (const std::string& v : {bytes, bytes + "x", "x" + bytes + "x", "x" + bytes, "\"x" + bytes + "x", "\"x" + bytes}) {
      values.push_back(v);
    }
  }
  const std::size_t carried = values.size();
  const std::string broken[] = {"line\nbreak", "cr\rhere", "\r\n", "ends\r\n"};
  values.insert(values.end(), std::begin(broken), std::end(broken));
  values.emplace_back();
  std::vector<std::string> given;
  for (const std::string& v : values) {
    given.push_back(v);
    given.push_back(old_home + "\\" + v);
    given.push_back(old_home + "/" + v);
  }
  given.push_back(old_home);
  given.push_back(old_home + "x");  // not the home: another directory
  const auto arrived = [&](const std::string& v) {
    const std::string plain = v.starts_with(old_home + "\\") || v.starts_with(old_home + "/") || v == old_home
                                  ? new_home + v.substr(old_home.size())
                                  : v;
    std::string kept;
    for (const char c : plain) {
      if (c != '\r' && c != '\n') kept += c;
    }
    return kept;
  };
  trov::Command command(old_home + "\\bin & (x)\\tool.exe");
  std::vector<std::string> expected_argv = {new_home + "\\bin & (x)\\tool.exe"};
  std::vector<std::pair<std::string, std::optional<std::string>>> expected_env;
  std::vector<std::string> expected_remarks;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const std::string& v = given[i];
    const std::string name = "TROV_VALUE_" + std::to_string(i);
    command.arg(v);
    expected_argv.push_back(arrived(v));
    command.env(name, v);
    if (v.find_first_of("\r\n") != std::string::npos) {
      expected_remarks.push_back("an argument holds a line break, which cmd cannot pass: it is passed without it");
      expected_remarks.push_back("cmd cannot set " + name + " to a value that holds a line break, so it is left as it is");
      continue;
    }
    if (v.empty()) {
      expected_remarks.push_back("cmd cannot set " + name + " to an empty value (set " + name + "= removes it), so it is removed");
      expected_env.emplace_back(name, std::nullopt);
      continue;
    }
    expected_env.emplace_back(name, arrived(v));
  }
  command.env("TROV_NUL", std::string("a\0b", 3));
  expected_remarks.push_back("cmd cannot set TROV_NUL to a value that holds a line break, so it is left as it is");
  command.env_remove("TROV_REMOVED");
  expected_env.emplace_back("TROV_REMOVED", std::nullopt);
  ASSERT_GT(given.size(), carried);
  const std::string kit = "E:\\kits & (1) 100%^\\home.kit";
  const CmdRun r = cmd_run(trov::cmd_script({"a check", command, old_home, {}}, kit), {{"trov_home", new_home}});
  EXPECT_EQ(r.kit, kit);
  EXPECT_TRUE(r.utf8) << "a value beyond ASCII";
  ASSERT_EQ(r.argv.size(), expected_argv.size()) << ::testing::PrintToString(r.argv);
  for (std::size_t i = 0; i < r.argv.size(); ++i) {
    EXPECT_EQ(r.argv[i], expected_argv[i]) << (i == 0 ? "the program" : "argument " + trov::debug_quote(given[i - 1]));
  }
  // The environment's order is the command's, by name.
  std::sort(expected_env.begin(), expected_env.end());
  std::vector<std::pair<std::string, std::optional<std::string>>> env = r.env;
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, expected_env);
  std::sort(expected_remarks.begin(), expected_remarks.end());
  std::vector<std::string> remarks = r.remarks;
  std::sort(remarks.begin(), remarks.end());
  EXPECT_EQ(remarks, expected_remarks);
}

// The kit is the batch file's own directory or the one named; the code
// page is UTF-8's when a line cmd runs holds a byte beyond ASCII, or a
// byte of it would be read as another character.
TEST(CmdScript, NamesItsKitAndTakesTheCodePageOfUtf8WhereALineNeedsIt) {
  struct Case {
    const char* name;
    std::string program;
    std::string value;
    std::string kit;
    std::string kit_read;
    bool utf8;
  };
  const std::string own = "F:\\kit (1) & 100%^\\";
  const Case cases[] = {
      {"the batch file's own kit", "C:\\tool.exe", "a", "%~dp0", own, false},
      {"a kit named with what cmd reads specially", "C:\\tool.exe", "a", own + "h.kit", own + "h.kit", false},
      {"DEL, the last byte of ASCII", "C:\\tool.exe", "\x7F", "%~dp0", own, false},
      {"the first byte beyond ASCII", "C:\\tool.exe", "\x80", "%~dp0", own, true},
      {"UTF-8 in the program", "C:\\t\xC3\xA9.exe", "a", "%~dp0", own, true},
      {"UTF-8 in the kit", "C:\\tool.exe", "a", "F:\\k\xC3\xA9\\h.kit", "F:\\k\xC3\xA9\\h.kit", true},
  };
  for (const Case& c : cases) {
    for (const bool in_variable : {false, true}) {
      trov::Command command(c.program);
      if (in_variable) {
        command.env("TROV_VALUE", c.value);
      } else {
        command.arg(c.value);
      }
      const std::string where = std::string(c.name) + (in_variable ? ", in a variable" : ", in an argument");
      const CmdRun r = cmd_run(trov::cmd_script({"a check", command, "C:\\old", {}}, c.kit), {{"~dp0", own}});
      EXPECT_EQ(r.kit, c.kit_read) << where;
      EXPECT_EQ(r.utf8, c.utf8) << where;
      using Argv = std::vector<std::string>;
      using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
      EXPECT_EQ(r.argv, (in_variable ? Argv{c.program} : Argv{c.program, c.value})) << where;
      EXPECT_EQ(r.env, (in_variable ? Env{{"TROV_VALUE", c.value}} : Env{})) << where;
    }
  }
}

TEST_F(Script, AKitHoldsTheInputTheFixtureAndAScriptThatRerunsFromIt) {
  trov::Rerun rerun = values_rerun("the input\n");
  rerun.fixture = {{"reg", std::nullopt}, {"reg/info", trov::FixtureText("{\"pid\":").parent_pid().text("}")},
                   {"reg/ready", trov::FixtureText()}};
  const fs::path kit = work.path() / "home.kit";
  trov::write_kit(rerun, kit, 4242);
  EXPECT_EQ(read(kit / "stdin"), "the input\n");
  EXPECT_EQ(read(kit / "fixture" / "reg" / "info"), "{\"pid\":4242}");
  EXPECT_TRUE(fs::exists(kit / "fixture" / "reg" / "ready"));
  EXPECT_EQ(read(kit / "fixture" / "reg" / "ready"), "");
  const trov::Output output = trov::run(shell_running(kit / trov::kit_script_name())
                                            .env(support::kTempVariable, trov::path_to_text(tmp.path()))
                                            .env("TEMP", trov::path_to_text(tmp.path())));
  ASSERT_EQ(output.status, trov::ExitStatus::exited(0)) << output.err.view();
  EXPECT_EQ(parse_report(output.out.view()).stdin_bytes, "the input\n");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A kit holds what the test gave the tool: it is private to its owner, as
// the home is, also in an empty directory made open to all before; and it
// has its three parts, the fixture's directory even for no fixture.
TEST_F(Script, AKitIsPrivateAndWhole) {
  for (const bool made_before : {false, true}) {
    const fs::path kit = work.path() / (made_before ? "open.kit" : "new.kit");
    if (made_before) {
      fs::create_directory(kit);
      fs::permissions(kit, fs::perms::all);
    }
    trov::write_kit(values_rerun(""), kit, 1);
#ifndef _WIN32
    EXPECT_EQ(fs::status(kit).permissions(), fs::perms::owner_all) << kit;
#endif
    EXPECT_TRUE(fs::is_regular_file(kit / "stdin")) << kit;
    EXPECT_TRUE(fs::is_directory(kit / "fixture")) << kit;
    EXPECT_TRUE(fs::is_regular_file(kit / trov::kit_script_name())) << kit;
  }
}

TEST_F(Script, AKitIsNeverWrittenOverAnotherOne) {
  const fs::path kit = work.path() / "home.kit";
  fs::create_directory(kit);
  trov::write_file(kit / "stdin", "an earlier kit's");
  try {
    trov::write_kit(values_rerun(""), kit, 1);
    ADD_FAILURE() << "an existing kit was written over";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot write the kit " + trov::path_to_text(kit) + ": it already holds one"));
    EXPECT_EQ(e.code(), std::errc::file_exists) << e.what();
  }
  EXPECT_EQ(read(kit / "stdin"), "an earlier kit's");
}

}  // namespace
}  // namespace script_test
