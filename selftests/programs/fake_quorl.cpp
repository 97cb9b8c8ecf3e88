// fake_quorl plugin-session-start: a tool under test that breaks, or bends,
// one rule of the hook on purpose. FAKE_QUORL_MODE (passed through the
// suite's environment) picks the behaviour; see kModes below.
#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <tlhelp32.h>

#include "windows_links.hpp"
#include "windows_security.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "child_io.hpp"
#ifndef _WIN32
#include "daemon.hpp"
#endif
#include <vector>

namespace {

using child_io::read_all;
using child_io::write_all;

namespace fs = std::filesystem;

constexpr std::string_view kNil = "00000000-0000-4000-8000-000000000000";
constexpr std::string_view kStartup = R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})";
constexpr std::string_view kVelin =
    R"({"source":"startup","agent_type":"velin","session_id":"00000000-0000-4000-8000-000000000000"})";
constexpr std::string_view kClear = R"({"source":"clear","session_id":"00000000-0000-4000-8000-000000000000"})";

constexpr std::string_view kEnvelope =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<trov-live-auto-pick>fake pick</trov-live-auto-pick>"}})";
constexpr std::string_view kReorientation =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<ambrel-reorientation>fake</ambrel-reorientation>"}})";

// Which of the four situations the suite set up.
enum class Case { clean, velin, handoff, clear };

struct Answer {
  std::string out;
  std::string err;
  int code = 0;
};

#ifdef _WIN32
std::wstring wide(std::string_view utf8) {
  std::wstring out(utf8.size(), L'\0');
  out.resize(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                                            out.data(), static_cast<int>(out.size()))));
  return out;
}

std::string utf8(std::wstring_view units) {
  std::string out(units.size() * 3, '\0');
  out.resize(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, units.data(), static_cast<int>(units.size()),
                                                            out.data(), static_cast<int>(out.size()), nullptr, nullptr)));
  return out;
}

// Read as UTF-16, so that a home under a name like Zoë arrives whole.
std::optional<std::string> env(const char* name) {
  const wchar_t* v = ::_wgetenv(wide(name).c_str());
  return v != nullptr ? std::optional<std::string>(utf8(v)) : std::nullopt;
}

fs::path to_path(const std::string& text) { return fs::path(wide(text)); }

// The process that started this one; through the launcher, the one that
// started the launcher (POSIX env(1) execs the tool in its own place).
unsigned long parent_pid() {
  const auto parent_of = [](DWORD pid) -> DWORD {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more != 0; more = ::Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == pid) parent = entry.th32ParentProcessID;
    }
    ::CloseHandle(snapshot);
    return parent;
  };
  DWORD parent = parent_of(::GetCurrentProcessId());
  if (env("FAKE_QUORL_LAUNCHED") == "1") parent = parent_of(parent);
  return parent;
}
#else
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

fs::path to_path(const std::string& text) { return fs::path(text); }

unsigned long parent_pid() { return static_cast<unsigned long>(::getppid()); }
#endif

// Why `home` is not a private directory, or empty when it is: mode 0700 on
// POSIX, an access list for the user alone on Windows (where the system
// keeps one; Wine does not, so there is nothing to read back).
std::string privacy_fault(const fs::path& home) {
#ifdef _WIN32
  const DWORD attributes = ::GetFileAttributesW(home.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return "home is not a directory";
  }
  if (!windows_security::keeps_access_lists(home.parent_path().native())) return {};
  if (const std::string fault = windows_security::privacy_fault(home.native()); !fault.empty()) {
    return "home is not private (" + fault + ")";
  }
  return {};
#else
  struct stat st {};
  if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "home is not a directory";
  if ((st.st_mode & 0777U) != 0700U) return "home is not private (mode 0700)";
  return {};
#endif
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Answer correct(Case c) {
  switch (c) {
    case Case::clean: return {std::string(kEnvelope) + "\n", {}, 0};
    case Case::clear: return {std::string(kReorientation) + "\n", {}, 0};
    default: return {};
  }
}

// Flood text: printable ASCII in lines, so decoding leaves it unchanged and
// a test can rebuild it byte for byte.
// Bytes [from, from + n) of it are made on demand, so a flood costs the
// tool no memory of its own.
std::string flood_text(std::size_t from, std::size_t n, unsigned salt) {
  std::string text(n, '\0');
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = from + k;
    text[k] = i % 100 == 99 ? '\n' : static_cast<char>('a' + (i * 7 + i / 4096 + salt) % 26);
  }
  return text;
}

// Everything the suite owes the tool; returns the violations found.
std::vector<std::string> strict_violations(int argc, char** argv, std::string_view input, Case c) {
  std::vector<std::string> bad;
  if (argc != 2 || std::string_view(argv[1]) != "plugin-session-start") bad.emplace_back("arguments are not exactly plugin-session-start");
  const auto home = env("TROV_HOME");
  if (!home) {
    bad.emplace_back("TROV_HOME is absent");
    return bad;
  }
  if (env("HOME") != home) bad.emplace_back("HOME differs from TROV_HOME");
  if (env("USERPROFILE") != home) bad.emplace_back("USERPROFILE differs from TROV_HOME");
  const fs::path h = to_path(*home);
  std::error_code ec;
  fs::path tmp = fs::absolute(fs::temp_directory_path(ec));
  if (!tmp.has_filename()) tmp = tmp.parent_path();  // Windows: "C:\Temp\"
  if (!h.is_absolute() || h.parent_path() != tmp) bad.push_back("home " + *home + " is not directly under " + tmp.string());
  if (const std::string fault = privacy_fault(h); !fault.empty()) bad.push_back(fault);
  if (const auto cwd = env("FAKE_EXPECT_CWD"); cwd && fs::current_path(ec) != to_path(*cwd)) bad.emplace_back("not run in the suite's directory");
  if (env("FAKE_EXPECT_LAUNCHED") && env("FAKE_QUORL_LAUNCHED") != "1") bad.emplace_back("not run through the launcher");

  const bool handoff = c == Case::handoff;
  const bool clear = c == Case::clear;
  if (handoff ? env("QUORL_HANDOFF_CHILD") != "1" : env("QUORL_HANDOFF_CHILD").has_value()) bad.emplace_back("QUORL_HANDOFF_CHILD is wrong");
  if (clear ? env("TROV_TRAMPOLINE_GUARD") != "1" : env("TROV_TRAMPOLINE_GUARD").has_value()) bad.emplace_back("TROV_TRAMPOLINE_GUARD is wrong");
  for (const char* removed : {"QUORL_ECHO_COMMUNE", "QUORL_SKIP_RESUME", "CLAUDE_CODE_TEAM_NAME"}) {
    if (env(removed)) bad.push_back(std::string(removed) + " reached the tool");
  }
  const std::optional<std::string> session = env("QUORL_SESSION_ID");
  const std::optional<std::string> expected_session = clear ? std::optional<std::string>(kNil) : env("FAKE_EXPECT_QUORL_SESSION_ID");
  if (session != expected_session) bad.emplace_back("QUORL_SESSION_ID is wrong");
  if (input != (c == Case::velin ? kVelin : clear ? kClear : kStartup)) bad.emplace_back("stdin bytes are wrong");

  // The home holds nothing but, on clear, the one registered instance.
  std::vector<std::string> tree;
  for (auto it = fs::recursive_directory_iterator(h, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    tree.push_back(fs::relative(it->path(), h).generic_string());
  }
  std::sort(tree.begin(), tree.end());
  const std::vector<std::string> want_tree =
      clear ? std::vector<std::string>{"quorlery", "quorlery/phase33-test-clear", "quorlery/phase33-test-clear/info.json",
                                       "quorlery/phase33-test-clear/ready"}
            : std::vector<std::string>{};
  if (tree != want_tree) bad.emplace_back("the home holds unexpected entries");
  if (clear) {
    const fs::path dir = h / "quorlery" / "phase33-test-clear";
    if (read_file(dir / "ready") != std::string()) bad.emplace_back("ready is not an empty file");
    const std::string pid = std::to_string(parent_pid());
    const std::string record = R"({"quorl_id":"phase33-test-clear","started":"2026-05-16 00:00:00 PDT","mode":"listen","pid":)" +
                               pid + R"(,"session_id":"00000000-0000-4000-8000-000000000000","state":"live","parent_pid":)" + pid + "}";
    if (read_file(dir / "info.json") != record) bad.emplace_back("info.json differs from the expected record");
  }
  return bad;
}

#ifndef _WIN32
// Leaves the home in a state its owner can delete only by restoring its own
// rights first; the suite must still leave nothing behind.
void lock_up(const std::string& mode, const fs::path& home) {
  std::error_code ec;
  fs::create_directories(home / "ro" / "sub", ec);
  fs::create_directories(home / "ro" / "locked", ec);
  for (const fs::path& f : {home / "ro" / "a", home / "ro" / "sub" / "b", home / "ro" / "locked" / "c", home / "top"}) {
    std::ofstream(f) << "x";
  }
  if (mode == "read-only-dir") {
    ::chmod((home / "ro" / "locked").c_str(), 0);
    ::chmod((home / "ro").c_str(), 0500);
  } else {
    ::chmod(home.c_str(), mode == "home-0500" ? 0500 : 0);
  }
}

// A chain of `depth` directories below the home, each made relative to the
// last so no path grows and two descriptors suffice.
void deep_tree(const fs::path& home, long depth) {
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (long i = 0; fd >= 0 && i < depth; ++i) {
    if (::mkdirat(fd, "d", 0700) != 0) break;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return;
  const int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (file >= 0) ::close(file);
  ::close(fd);
}
#endif

using Behaviour = std::function<Answer(Case)>;

Answer with_out(Answer a, std::string out) {
  a.out = std::move(out);
  return a;
}

// Each behaviour and what it shows; the catalogue test lists the outcome the
// suite must report for each of them.
const std::map<std::string, Behaviour, std::less<>>& modes() {
  static const std::map<std::string, Behaviour, std::less<>> table = {
      {"correct", correct},
      // Clean startup answered right but with a failing exit code everywhere.
      {"nonzero-exit", [](Case c) { Answer a = correct(c); a.code = 1; a.err = "quorl: something failed\n"; return a; }},
      {"silent-exit-3", [](Case) { return Answer{{}, {}, 3}; }},
      {"silent", [](Case) { return Answer{}; }},
      {"no-envelope", [](Case) { return Answer{"hello\n", "some stderr\n", 0}; }},
      {"capital-key", [](Case) { return Answer{R"({"HookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"trov-live-auto-pick"}})" "\n", {}, 0}; }},
      {"event-with-space", [](Case) { return Answer{R"({"hookSpecificOutput":{"hookEventName": "SessionStart","additionalContext":"<trov-live-auto-pick>"}})" "\n", {}, 0}; }},
      {"tag-escaped", [](Case) { return Answer{R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"\u003ctrov-live-auto-pick\u003e"}})" "\n", {}, 0}; }},
      {"first-line-counts", [](Case) { return Answer{R"({"hookSpecificOutput":{"additionalContext":"<trov-live-auto-pick>"}})" "\n" + std::string(kEnvelope) + "\n", {}, 0}; }},
      {"crlf", [](Case c) { return c == Case::clean ? Answer{"before\r\n" + std::string(kEnvelope) + "\r\nafter\r\n", {}, 0} : correct(c); }},
      {"crlf-no-event", [](Case) { return Answer{"x\r\n" R"({"hookSpecificOutput":"trov-live-auto-pick"})" "\r\n", {}, 0}; }},
      {"cr-alone", [](Case c) { return c == Case::clean ? Answer{"progress\r" + std::string(kEnvelope) + "\n", {}, 0} : correct(c); }},
      {"last-piece-cr", [](Case) { return Answer{R"({"hookSpecificOutput":"trov-live-auto-pick"})" "\r", {}, 0}; }},
      {"text-around", [](Case c) { return c == Case::clean ? Answer{"log line\nprefix " + std::string(kEnvelope) + " suffix\ntrailer", {}, 0} : correct(c); }},
      {"tag-always", [](Case) { return Answer{std::string(kEnvelope) + "\n", {}, 0}; }},
      {"stderr-auto-pick", [](Case c) { Answer a = correct(c); a.err = "considering auto-pick\n"; return a; }},
      {"stderr-tag-name", [](Case c) { Answer a = correct(c); a.err = "trov-live-auto-picked nothing\n"; return a; }},
      {"both-broken", [](Case) { return Answer{std::string(kEnvelope) + "\n", "auto-pick\n", 0}; }},
      {"capital-auto-pick", [](Case c) { Answer a = correct(c); a.err = "Auto-pick: skipped\n"; return a; }},
      {"bare-name", [](Case c) { return c == Case::clean ? correct(c) : with_out(correct(c), "trov-live-auto-pick is disabled; auto-pick in words\n"); }},
      {"clear-both", [](Case c) { return c == Case::clear ? Answer{std::string(kReorientation) + "\n" + std::string(kEnvelope) + "\n", {}, 0} : correct(c); }},
      {"ill-formed", [](Case) { return Answer{"A\xFF" "B <trov-live-auto-pick> \xE2\x82" "A \xED\xA0\x80 \xC0\xAF\n", "\xF0\x9F\x98", 0}; }},
      {"ill-formed-exit", [](Case) { return Answer{{}, "bad \xFF\xFE bytes\n", 2}; }},
      {"markup-exit", [](Case) { return Answer{{}, "said \"no\" & <left> 'x'\tend\nsecond line\n", 2}; }},
      {"control-bytes", [](Case) { return Answer{std::string("NUL") + '\0' + " ESC\x1b[31m ill\xFF <trov-live-auto-pick> & </failure>\n", "\x01\x02", 0}; }},
      {"nul-bom", [](Case) { return Answer{std::string("\xEF\xBB\xBF{\"hookSpecificOutput\":\"trov-live-auto-pick") + '\0' + "\"}\n", {}, 0}; }},
  };
  return table;
}

// Writes "TOOL CHILD SUITE" (the process ids) to a file of its own in
// FAKE_QUORL_PIDDIR, whole or not at all.
void record_pids(unsigned long tool, unsigned long child, unsigned long suite) {
  if (const auto dir = env("FAKE_QUORL_PIDDIR")) {
    const std::string pids = std::to_string(tool) + " " + std::to_string(child) + " " + std::to_string(suite) + "\n";
    const fs::path file = to_path(*dir) / std::to_string(tool);
    std::ofstream(fs::path(file).concat(".partial")) << pids;
    fs::rename(fs::path(file).concat(".partial"), file);
  }
}

// Never ends on its own: prints a little, leaves a child, ignores the
// polite signals (on Windows, Ctrl-C and Ctrl-Break), and once both run
// records their ids, so a test knows when to interrupt and what must be
// gone afterwards.
#ifdef _WIN32
BOOL WINAPI ignore_control(DWORD /*event*/) { return TRUE; }
#endif

[[noreturn]] void hang() {
#ifdef _WIN32
  ::SetConsoleCtrlHandler(ignore_control, TRUE);
  write_all(1, "hang: started\n");
  write_all(2, "hang: working\n");
  ::SetEnvironmentVariableW(L"FAKE_QUORL_MODE", L"hang-child");
  wchar_t self[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring line = L"\"" + std::wstring(self, n) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info) == 0) {
    ::ExitProcess(96);
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  record_pids(::GetCurrentProcessId(), info.dwProcessId, parent_pid());
  for (;;) ::Sleep(INFINITE);
#else
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_IGN);
  write_all(1, "hang: started\n");
  write_all(2, "hang: working\n");
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  record_pids(static_cast<unsigned long>(::getpid()), static_cast<unsigned long>(child),
              static_cast<unsigned long>(::getppid()));
  for (;;) ::pause();
#endif
}

// Floods FAKE_QUORL_FLOOD_BYTES on each stream, then the tag, reading the
// input last (when `input_last`), so that a driver that writes the input
// first and reads afterwards would deadlock.
int flood(bool input_last) {
  const std::size_t n = std::strtoull(env("FAKE_QUORL_FLOOD_BYTES").value_or("67108864").c_str(), nullptr, 10);
  constexpr std::size_t kChunk = 1 << 16;
  for (std::size_t i = 0; i < n; i += kChunk) {
    write_all(1, flood_text(i, std::min(kChunk, n - i), 1));
    write_all(2, flood_text(i, std::min(kChunk, n - i), 2));
  }
  write_all(1, "<trov-live-auto-pick>\n");
  if (input_last) read_all(0);
  // FAKE_QUORL_FLOOD_EXIT=0 makes the clean-startup test show both floods.
  return std::atoi(env("FAKE_QUORL_FLOOD_EXIT").value_or("1").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  child_io::binary_stdio();
  const std::string mode = env("FAKE_QUORL_MODE").value_or("correct");
#ifdef _WIN32
  if (mode == "late-output") {
    // The grandchild of "grandchild": answers after the tool is gone.
    ::Sleep(300);
    write_all(1, env("FAKE_QUORL_LATE_OUTPUT").value_or(""));
    return 0;
  }
  if (mode == "hang-child") {
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    for (;;) ::Sleep(INFINITE);
  }
  if (mode == "close-stdin") ::_close(0);
#else
  if (mode == "close-stdin") ::close(0);
#endif
  if (mode == "hang") hang();
  if (mode == "slow") {
    // Answers correctly, late: for limits that must not cut a run short.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(env("FAKE_QUORL_SLEEP_MS").value_or("500"))));
  }
  if (mode == "flood") return flood(true);
  if (mode == "flood-then-hang") {
    // The run's first tool floods and the later ones hang, whichever test
    // takes the suite's lock first: a tool still runs while the report of
    // another test's large failure is written. The first records which case
    // it was as a directory in FAKE_QUORL_FIRST (mkdir: one winner).
    const fs::path first = env("FAKE_QUORL_FIRST").value_or("");
    const bool velin = read_all(0) == kVelin;
    if (!fs::create_directory(first)) hang();
    fs::create_directory(first / (velin ? "velin" : "other"));
    return flood(false);
  }
  const std::string input = mode == "close-stdin" ? std::string() : read_all(0);
  if (mode == "close-stdin") {
    // Closed before the suite could write: the input is unknown, so the
    // tool just says so.
    write_all(1, "closed\n");
    return 0;
  }
  // Hangs on the velin case only, and emits the tag in every other: a run
  // that keeps failed homes and is then killed.
  if (mode == "hang-on-velin" && input == kVelin) hang();
  Case c = Case::clean;
  if (input == kVelin) {
    c = Case::velin;
  } else if (input == kClear) {
    c = Case::clear;
  } else if (input == kStartup) {
    c = env("QUORL_HANDOFF_CHILD") ? Case::handoff : Case::clean;
  } else {
    write_all(1, "<trov-live-auto-pick> unexpected hook input\n");
    write_all(2, "fake_quorl: unexpected hook input: " + input + "\n");
    return 99;
  }

  Answer answer;
  if (mode == "strict") {
    const std::vector<std::string> bad = strict_violations(argc, argv, input, c);
    if (bad.empty()) {
      answer = correct(c);
    } else {
      std::string text = "STRICT VIOLATION <trov-live-auto-pick> auto-pick:";
      for (const auto& b : bad) text += " [" + b + "]";
      answer = {text + "\n", text + "\n", 97};
    }
  } else if (mode == "killed") {
#ifdef _WIN32
    // No signals: the tool ends as a crash ends it, with an access violation's status.
    ::TerminateProcess(::GetCurrentProcess(), 0xC0000005U);
#else
    ::kill(::getpid(), SIGKILL);
#endif
  } else if (mode == "grandchild") {
    // The tool exits at once; a grandchild holding its stdout answers later.
#ifdef _WIN32
    ::SetEnvironmentVariableW(L"FAKE_QUORL_MODE", L"late-output");
    ::SetEnvironmentVariableW(L"FAKE_QUORL_LATE_OUTPUT", wide(correct(c).out).c_str());
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    wchar_t self[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring line = L"\"" + std::wstring(self, n) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info) == 0) return 96;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
#else
    if (::fork() == 0) {
      ::usleep(300 * 1000);
      write_all(1, correct(c).out);
      ::_exit(0);
    }
#endif
    return 0;
  } else if (mode == "symlink-out") {
    // Links out of the home, to be removed without touching their targets.
    const fs::path home = to_path(env("TROV_HOME").value_or("."));
    const fs::path outside = to_path(env("FAKE_QUORL_OUTSIDE").value_or("/nonexistent"));
    std::error_code ec;
#ifdef _WIN32
    // Junctions: symbolic links need a privilege or developer mode.
    windows_links::make_junction((home / "escape").native(), outside.native());
    fs::create_directories(home / "nested", ec);
    windows_links::make_junction((home / "nested" / "escape").native(), outside.native());
    ::CreateSymbolicLinkW((home / "file-link").c_str(), (outside / "keep.txt").c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
#else
    fs::create_directory_symlink(outside, home / "escape", ec);
    fs::create_directories(home / "nested", ec);
    fs::create_directory_symlink(outside, home / "nested" / "escape", ec);
    fs::create_symlink(outside / "keep.txt", home / "file-link", ec);
#endif
    answer = correct(c);
  } else if (mode == "hang-on-velin") {
    answer = modes().at("tag-always")(c);
  } else if (mode == "litter") {
    // Leaves a file of its own in the home and emits the tag everywhere: a
    // kept home must show the file.
    std::ofstream(to_path(env("TROV_HOME").value_or(".")) / "left-by-tool", std::ios::binary) << "litter\n";
    answer = modes().at("tag-always")(c);
  } else if (mode == "slow") {
    answer = correct(c);
#ifndef _WIN32
  } else if (mode == "daemon") {
    // Answers correctly after leaving a helper behind, in a session of its
    // own: FAKE_QUORL_DAEMON=held keeps the tool's output open in it;
    // FAKE_QUORL_DAEMON=hang closes it there, and the tool then hangs.
    const std::string dir = env("FAKE_QUORL_PIDDIR").value_or(".");
    const std::string daemon = env("FAKE_QUORL_DAEMON").value_or("closed");
    if (!child_io::start_daemon(daemon == "held", dir + "/daemon-" + std::to_string(::getpid()))) return 96;
    std::ofstream(dir + "/suite-" + std::to_string(::getpid())) << ::getppid() << "\n";
    if (daemon == "hang") {
      for (;;) ::pause();
    }
    answer = correct(c);
  } else if (mode == "read-only-dir" || mode == "home-0500" || mode == "home-0000") {
    lock_up(mode, fs::path(env("TROV_HOME").value_or(".")));
    answer = correct(c);
  } else if (mode == "deep-tree") {
    // FAKE_QUORL_DEPTH levels: beyond the descriptor limit, or deep enough
    // that a recursive deletion would overflow a small stack.
    deep_tree(fs::path(env("TROV_HOME").value_or(".")), std::strtol(env("FAKE_QUORL_DEPTH").value_or("1100").c_str(), nullptr, 10));
    answer = correct(c);
#endif
  } else if (const auto it = modes().find(mode); it != modes().end()) {
    answer = it->second(c);
  } else {
    write_all(2, "fake_quorl: unknown FAKE_QUORL_MODE " + mode + "\n");
    return 98;
  }
  write_all(1, answer.out);
  write_all(2, answer.err);
  return answer.code;
}
