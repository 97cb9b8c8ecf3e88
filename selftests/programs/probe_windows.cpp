// probe MODE [ARGS...], Windows build: a child for the process tests. It
// reports what it was started with, or misbehaves in one chosen way. It uses
// no library of the project, so what it reports is its own reading.
//
//   report            read all stdin, then print a JSON report: the argument
//                     lists as the C runtime and CommandLineToArgvW read the
//                     command line, the command line, the environment block,
//                     the standard handles, the named pipes it holds, and
//                     stdin; all text as hex of its WTF-8. PROBE_HANDLES
//                     (comma-separated handle values) asks which of them are
//                     valid here and what file each names.
//   flood N           write N bytes to stdout and N to stderr, interleaved,
//                     before reading stdin; then exit with 0 when stdin held
//                     exactly the bytes "flood-input" repeated, else 1
//   exit CODE         exit with CODE (any 32-bit value) without reading stdin
//   close-stdin       close stdin at once, then print "closed" and exit 0
//   grandchild        leave a grandchild holding stdout that prints "late"
//                     after the probe exited
//   orphan NAME       leave a grandchild that holds the mutex NAME and never
//                     ends, with none of the probe's handles; print "left PID"
//   echo              copy stdin to stdout
//   hang FILE         ignore Ctrl-C and Ctrl-Break, leave a child that
//                     hangs too, write "PID CHILD" to FILE once both run,
//                     print "started" and "working", then never end
//   breakaway         print the limit flags of the job this probe runs in,
//                     and whether a child started with
//                     CREATE_BREAKAWAY_FROM_JOB got out of it:
//                     "flags HEX breakaway ok|refused ERROR"
//   launch [NAME=VALUE...] -- PROGRAM [ARGS...]
//                     set the variables, run PROGRAM with the probe's
//                     standard handles, and exit with its exit code: the
//                     launcher the tests start a tool through
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

// UTF-16 as WTF-8: an unpaired surrogate keeps its own three bytes.
std::string wtf8(std::wstring_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(text[i]);
    if (c >= 0xD800U && c <= 0xDBFFU && i + 1 < text.size()) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low >= 0xDC00U && low <= 0xDFFFU) {
        c = 0x10000U + ((c - 0xD800U) << 10U) + (low - 0xDC00U);
        ++i;
      }
    }
    if (c < 0x80U) {
      out += static_cast<char>(c);
    } else if (c < 0x800U) {
      out += static_cast<char>(0xC0U | (c >> 6U));
      out += static_cast<char>(0x80U | (c & 0x3FU));
    } else if (c < 0x10000U) {
      out += static_cast<char>(0xE0U | (c >> 12U));
      out += static_cast<char>(0x80U | ((c >> 6U) & 0x3FU));
      out += static_cast<char>(0x80U | (c & 0x3FU));
    } else {
      out += static_cast<char>(0xF0U | (c >> 18U));
      out += static_cast<char>(0x80U | ((c >> 12U) & 0x3FU));
      out += static_cast<char>(0x80U | ((c >> 6U) & 0x3FU));
      out += static_cast<char>(0x80U | (c & 0x3FU));
    }
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += kHex[u >> 4U];
    out += kHex[u & 0xFU];
  }
  return out;
}

bool write_all(DWORD which, std::string_view bytes) {
  const HANDLE h = ::GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = bytes.size() > (1U << 20U) ? (1U << 20U) : static_cast<DWORD>(bytes.size());
    if (::WriteFile(h, bytes.data(), chunk, &n, nullptr) == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string read_all() {
  std::string all;
  char chunk[65536];
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof chunk, &n, nullptr) != 0 && n > 0) {
    all.append(chunk, n);
  }
  return all;
}

// Byte i of a flood stream, as the POSIX probe makes it.
char flood_byte(std::size_t i, unsigned salt) {
  return static_cast<char>((i * 131U + (i >> 16U) * 7U + salt) & 0xFFU);
}

std::string type_of(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    default: return "unknown";
  }
}

// Which of the handles in PROBE_HANDLES are valid here, and what file each names.
nlohmann::json asked_handles() {
  nlohmann::json out = nlohmann::json::array();
  const char* list = std::getenv("PROBE_HANDLES");
  for (const char* p = list; p != nullptr && *p != '\0';) {
    char* end = nullptr;
    const auto value = static_cast<std::uintptr_t>(std::strtoull(p, &end, 0));
    const auto h = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    nlohmann::json entry{{"value", value}, {"valid", ::GetHandleInformation(h, &flags) != 0}};
    wchar_t path[1024];
    const DWORD n = ::GetFinalPathNameByHandleW(h, path, 1024, FILE_NAME_NORMALIZED);
    entry["path_hex"] = n > 0 && n < 1024 ? hex(wtf8(std::wstring_view(path, n))) : "";
    out.push_back(entry);
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

// Every pipe handle this process holds, found by trying each handle value
// in turn (a pipe whose other end is gone still counts).
nlohmann::json held_pipes() {
  nlohmann::json out = nlohmann::json::array();
  for (std::uintptr_t value = 4; value < 0x4000; value += 4) {
    const auto h = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (::GetHandleInformation(h, &flags) != 0 && ::GetFileType(h) == FILE_TYPE_PIPE) out.push_back(value);
  }
  return out;
}

int report(int argc, wchar_t** argv) {
  const std::string input = read_all();
  nlohmann::json out;
  out["stdin_hex"] = hex(input);
  out["argv_hex"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) out["argv_hex"].push_back(hex(wtf8(argv[i])));
  out["shell_argv_hex"] = nlohmann::json::array();
  int count = 0;
  if (wchar_t** shell = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) out["shell_argv_hex"].push_back(hex(wtf8(shell[i])));
    ::LocalFree(shell);
  }
  out["command_line_hex"] = hex(wtf8(::GetCommandLineW()));
  out["env_hex"] = nlohmann::json::array();
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wstring_view(e).size() + 1) {
      out["env_hex"].push_back(hex(wtf8(e)));
    }
    ::FreeEnvironmentStringsW(block);
  }
  out["std"] = {type_of(::GetStdHandle(STD_INPUT_HANDLE)), type_of(::GetStdHandle(STD_OUTPUT_HANDLE)),
                type_of(::GetStdHandle(STD_ERROR_HANDLE))};
  out["std_values"] = {reinterpret_cast<std::uintptr_t>(::GetStdHandle(STD_INPUT_HANDLE)),
                       reinterpret_cast<std::uintptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE)),
                       reinterpret_cast<std::uintptr_t>(::GetStdHandle(STD_ERROR_HANDLE))};
  out["pipes"] = held_pipes();
  out["handles"] = asked_handles();
  return write_all(STD_OUTPUT_HANDLE, out.dump() + "\n") ? 0 : 3;
}

int flood(std::size_t n) {
  constexpr std::size_t kChunk = 4096;
  std::string out_chunk(kChunk, '\0');
  std::string err_chunk(kChunk, '\0');
  for (std::size_t done = 0; done < n; done += kChunk) {
    const std::size_t len = n - done < kChunk ? n - done : kChunk;
    for (std::size_t i = 0; i < len; ++i) {
      out_chunk[i] = flood_byte(done + i, 1);
      err_chunk[i] = flood_byte(done + i, 2);
    }
    if (!write_all(STD_OUTPUT_HANDLE, std::string_view(out_chunk).substr(0, len))) return 4;
    if (!write_all(STD_ERROR_HANDLE, std::string_view(err_chunk).substr(0, len))) return 4;
  }
  const std::string input = read_all();
  constexpr std::string_view kWord = "flood-input";
  if (input.size() % kWord.size() != 0) return 1;
  for (std::size_t i = 0; i < input.size(); i += kWord.size()) {
    if (std::string_view(input).substr(i, kWord.size()) != kWord) return 1;
  }
  return 0;
}

// Appends `arg` for the MSVCRT rules (the probe's own copy of the rule).
void quote(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring self_path() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return {path, n};
}

// Starts `line` (program first) with bInheritHandles as asked; the standard
// handles are `in`, `out` and `err`.
bool start(const std::wstring& program, std::wstring line, bool inherit, HANDLE in, HANDLE out, HANDLE err,
           PROCESS_INFORMATION& info) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  return ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit ? TRUE : FALSE, 0, nullptr,
                          nullptr, &startup, &info) != 0;
}

int grandchild() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION info{};
  if (!start(self_path(), L"probe late", true, nullptr, out, nullptr, info)) return 5;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return write_all(STD_OUTPUT_HANDLE, "early\n") ? 0 : 3;
}

int late() {
  ::Sleep(200);
  return write_all(STD_OUTPUT_HANDLE, "late\n") ? 0 : 3;
}

int orphan(std::wstring_view name) {
  // Waits until the grandchild holds the mutex, so the test never races it.
  const std::wstring ready_name = std::wstring(name) + L"-ready";
  const HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  PROCESS_INFORMATION info{};
  std::wstring line = L"probe hold ";
  quote(line, name);
  if (ready == nullptr || !start(self_path(), line, false, nullptr, nullptr, nullptr, info)) return 5;
  const HANDLE both[] = {ready, info.hProcess};
  if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) return 6;
  return write_all(STD_OUTPUT_HANDLE, "left " + std::to_string(info.dwProcessId) + "\n") ? 0 : 3;
}

int hold(std::wstring_view name) {
  const std::wstring mutex_name(name);
  if (::CreateMutexW(nullptr, TRUE, mutex_name.c_str()) == nullptr) return 5;
  const std::wstring ready_name = mutex_name + L"-ready";
  const HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_name.c_str());
  if (ready == nullptr || ::SetEvent(ready) == 0) return 6;
  ::Sleep(INFINITE);
  return 0;
}

[[noreturn]] void hang(const wchar_t* file) {
  ::SetConsoleCtrlHandler(nullptr, TRUE);  // inherited by the child
  PROCESS_INFORMATION info{};
  if (!start(self_path(), L"probe sleep", false, nullptr, nullptr, nullptr, info)) ::ExitProcess(5);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  const std::wstring partial = std::wstring(file) + L".partial";
  const HANDLE out = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  const std::string ids = std::to_string(::GetCurrentProcessId()) + " " + std::to_string(info.dwProcessId) + "\n";
  DWORD written = 0;
  ::WriteFile(out, ids.data(), static_cast<DWORD>(ids.size()), &written, nullptr);
  ::CloseHandle(out);
  ::MoveFileExW(partial.c_str(), file, MOVEFILE_REPLACE_EXISTING);
  write_all(STD_OUTPUT_HANDLE, "started\n");
  write_all(STD_ERROR_HANDLE, "working\n");
  for (;;) ::Sleep(INFINITE);
}

int breakaway() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr) == 0) {
    return write_all(STD_OUTPUT_HANDLE, "no job " + std::to_string(::GetLastError()) + "\n") ? 0 : 3;
  }
  char flags[16];
  std::snprintf(flags, sizeof flags, "%lx", static_cast<unsigned long>(limits.BasicLimitInformation.LimitFlags));
  std::wstring line = L"probe exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::string outcome;
  if (::CreateProcessW(self_path().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_BREAKAWAY_FROM_JOB, nullptr,
                       nullptr, &startup, &info) != 0) {
    BOOL inside = FALSE;
    ::IsProcessInJob(info.hProcess, nullptr, &inside);
    outcome = inside != FALSE ? "started inside" : "ok";
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
  } else {
    outcome = "refused " + std::to_string(::GetLastError());
  }
  return write_all(STD_OUTPUT_HANDLE, std::string("flags ") + flags + " breakaway " + outcome + "\n") ? 0 : 3;
}

int launch(int argc, wchar_t** argv) {
  int i = 2;
  for (; i < argc && std::wstring_view(argv[i]) != L"--"; ++i) {
    const std::wstring_view assignment = argv[i];
    const std::size_t eq = assignment.find(L'=');
    if (eq == std::wstring_view::npos) return 125;
    const std::wstring name(assignment.substr(0, eq));
    const std::wstring value(assignment.substr(eq + 1));
    if (::SetEnvironmentVariableW(name.c_str(), value.c_str()) == 0) return 125;
  }
  if (i + 1 >= argc) {
    write_all(STD_ERROR_HANDLE, "probe launch: no program after --\n");
    return 125;
  }
  std::wstring line = L"\"" + std::wstring(argv[i + 1]) + L"\"";
  for (int j = i + 2; j < argc; ++j) {
    line += L' ';
    quote(line, argv[j]);
  }
  PROCESS_INFORMATION info{};
  if (!start(argv[i + 1], line, true, ::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
             ::GetStdHandle(STD_ERROR_HANDLE), info)) {
    write_all(STD_ERROR_HANDLE, "probe launch: cannot start " + wtf8(argv[i + 1]) + "\n");
    return 125;
  }
  ::CloseHandle(info.hThread);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::ExitProcess(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc > 1 ? argv[1] : L"report";
  const wchar_t* arg = argc > 2 ? argv[2] : L"0";
  if (mode == L"report") return report(argc, argv);
  if (mode == L"flood") return flood(std::wcstoull(arg, nullptr, 10));
  if (mode == L"exit") ::ExitProcess(static_cast<UINT>(std::wcstoul(arg, nullptr, 0)));
  if (mode == L"close-stdin") {
    ::CloseHandle(::GetStdHandle(STD_INPUT_HANDLE));
    return write_all(STD_OUTPUT_HANDLE, "closed\n") ? 0 : 3;
  }
  if (mode == L"grandchild") return grandchild();
  if (mode == L"late") return late();
  if (mode == L"orphan") return orphan(arg);
  if (mode == L"hold") return hold(arg);
  if (mode == L"echo") return write_all(STD_OUTPUT_HANDLE, read_all()) ? 0 : 3;
  if (mode == L"launch") return launch(argc, argv);
  if (mode == L"breakaway") return breakaway();
  if (mode == L"hang") hang(arg);
  if (mode == L"sleep") ::Sleep(INFINITE);
  write_all(STD_ERROR_HANDLE, "probe: unknown mode\n");
  return 2;
}
