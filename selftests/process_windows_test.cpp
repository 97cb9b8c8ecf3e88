// The child-process driver on Windows, against the Windows probe: command
// lines the child's C runtime reads back exactly, the environment block,
// which handles reach the child, and the job that ends what the tool left.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "trov/env.hpp"
#include "trov/file.hpp"
#include "trov/process.hpp"
#include "trov/temp_dir.hpp"

namespace process_windows_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> unhex_all(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(unhex(item.get<std::string>()));
  return out;
}

trov::Command probe(const std::string& mode) { return std::move(trov::Command(TROV_PROBE).arg(mode)); }

nlohmann::json report(const trov::Command& command) {
  const trov::Output output = trov::run(command);
  EXPECT_TRUE(output.status.success()) << output.status.to_string() << ' ' << output.err.view();
  return nlohmann::json::parse(output.out.view());
}

// Arguments each C runtime rule trips over: white space, quotes, runs of
// backslashes before a quote and at the end, empty ones, other scripts,
// and what a shell would expand (nothing does here).
const std::vector<std::string> kHardArguments = {
    "",
    " ",
    "plain",
    "two words",
    "tab\there",
    "new\nline",
    "quote\"inside",
    "\"",
    "\"\"",
    "\"quoted\"",
    "\\",
    "\\\\",
    "trailing\\",
    "trailing space\\",
    "trailing\\\\",
    "back\\\"slash quote",
    "back\\\\\"slashes quote",
    "a\\b\\\\c",
    "\\\\server\\share\\",
    "C:\\Program Files\\x\\",
    "%PATH% ^& | < > ! $HOME `x`",
    "*.txt",
    "Zo\xC3\xAB \xE4\xB8\xAD \xF0\x9F\x98\x80",
    "lone \xED\xA0\x80 surrogate",
};

TEST(ProcessWindows, TheChildsRuntimeReadsBackEveryArgumentExactly) {
  trov::Command command = probe("report");
  for (const std::string& a : kHardArguments) command.arg(a);
  const nlohmann::json r = report(command);
  std::vector<std::string> expected = {"report"};
  expected.insert(expected.end(), kHardArguments.begin(), kHardArguments.end());
  // argv[0] is the program; the rest must come back as given, by the C
  // runtime's rules and by CommandLineToArgvW's alike.
  for (const char* reader : {"argv_hex", "shell_argv_hex"}) {
    std::vector<std::string> got = unhex_all(r[reader]);
    ASSERT_FALSE(got.empty()) << reader;
    EXPECT_EQ(got.front(), TROV_PROBE) << reader;
    got.erase(got.begin());
    EXPECT_THAT(got, ElementsAreArray(expected)) << reader << "; command line: " << unhex(r["command_line_hex"]);
  }
}

TEST(ProcessWindows, AProgramWhosePathHasSpacesStarts) {
  const nlohmann::json r = report(std::move(trov::Command(TROV_SPACED_PROBE).arg("report").arg("x y")));
  const std::vector<std::string> argv = unhex_all(r["argv_hex"]);
  EXPECT_THAT(argv, ElementsAre(TROV_SPACED_PROBE, "report", "x y"));
}

TEST(ProcessWindows, ArgumentsThatCannotBePassedAreRefused) {
  for (const std::string& bad : {std::string("nul\0inside", 10), std::string("not utf-8 \xFF")}) {
    try {
      static_cast<void>(trov::run(std::move(probe("report").arg(bad))));
      ADD_FAILURE() << trov::debug_quote(bad) << " was passed";
    } catch (const std::system_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(trov::debug_quote(bad)));
      EXPECT_THAT(e.what(), ::testing::StartsWith(std::string("cannot start ") + TROV_PROBE));
    }
  }
}

std::string upper(std::string_view ascii) {
  std::string out(ascii);
  for (char& c : out) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=', 1)); }

TEST(ProcessWindows, TheEnvironmentBlockHasEachNameOnceSortedIgnoringCase) {
  // Spellings of one variable in the parent and in the changes.
  const trov::EnvVarGuard inherited("Trov_Block_Kept", "kept");
  const trov::EnvVarGuard replaced("trov_block_replaced", "old");
  const trov::EnvVarGuard removed("TROV_BLOCK_REMOVED", "gone");
  ASSERT_NE(::SetEnvironmentVariableW(L"=T:", L"T:\\drive"), 0);
  trov::Command command = probe("report");
  command.env("TROV_BLOCK_REPLACED", "new")
      .env_remove("Trov_Block_Removed")
      .env_remove("trov_block_set_after_remove")
      .env("TROV_Block_Set_After_Remove", "1")
      .env("TROV_BLOCK_LAST", "a")
      .env("trov_block_last", "b")
      .env("TROV_BLOCK_LONE", "\xED\xB0\x80 lone")
      .env("trov_block_a", "")
      .env("TROV_BLOCK_Z", "")
      .env("Trov_Block_", "");
  const std::vector<std::string> env = unhex_all(report(command)["env_hex"]);
  ::SetEnvironmentVariableW(L"=T:", nullptr);

  const auto spelt = [&](const std::string& name) {
    std::vector<std::string> found;
    for (const std::string& e : env) {
      if (upper(name_of(e)) == upper(name)) found.push_back(e);
    }
    return found;
  };
  EXPECT_THAT(spelt("TROV_BLOCK_KEPT"), ElementsAre("Trov_Block_Kept=kept"));
  EXPECT_THAT(spelt("TROV_BLOCK_REPLACED"), ElementsAre("TROV_BLOCK_REPLACED=new"));
  EXPECT_THAT(spelt("TROV_BLOCK_REMOVED"), IsEmpty());
  EXPECT_THAT(spelt("TROV_BLOCK_SET_AFTER_REMOVE"), ElementsAre("TROV_Block_Set_After_Remove=1"));
  EXPECT_THAT(spelt("TROV_BLOCK_LAST"), ElementsAre("trov_block_last=b"));
  EXPECT_THAT(spelt("TROV_BLOCK_LONE"), ElementsAre("TROV_BLOCK_LONE=\xED\xB0\x80 lone"));
  EXPECT_THAT(spelt("=T:"), ElementsAre("=T:=T:\\drive"));
  // Sorted by uppercase code units: for ASCII names, by their uppercase bytes.
  // Wine's loader sets variables of its own in the child (WINEDATADIR,
  // SYSTEMDRIVE, ...) at the block's end; there only this test's are placed
  // as they were given.
  std::vector<std::string> ascii_names;
  for (const std::string& e : env) {
    const std::string name = name_of(e);
    if (support::under_wine() && !upper(name).starts_with("TROV_BLOCK_")) continue;
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80U; })) {
      ascii_names.push_back(upper(name));
    }
  }
  const auto unsorted = std::is_sorted_until(ascii_names.begin(), ascii_names.end());
  EXPECT_EQ(unsorted, ascii_names.end()) << *(unsorted - 1) << " before " << *unsorted;
  EXPECT_EQ(std::adjacent_find(ascii_names.begin(), ascii_names.end()), ascii_names.end()) << "a name twice";
}

// An inheritable handle to a file of its own, as careless code elsewhere in
// a process might leave one.
class LeakyFile {
 public:
  explicit LeakyFile(const std::filesystem::path& path) : path_(path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    handle_ = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            &inherit, CREATE_ALWAYS, 0, nullptr);
  }
  LeakyFile(const LeakyFile&) = delete;
  LeakyFile& operator=(const LeakyFile&) = delete;
  ~LeakyFile() { ::CloseHandle(handle_); }
  [[nodiscard]] HANDLE get() const noexcept { return handle_; }
  [[nodiscard]] std::string value() const { return std::to_string(reinterpret_cast<std::uintptr_t>(handle_)); }

 private:
  std::filesystem::path path_;
  HANDLE handle_;
};

// Whether the probe's report says it holds `leak`'s file under `leak`'s value.
bool reached(const nlohmann::json& r, const std::string& file_name) {
  for (const auto& h : r["handles"]) {
    const std::string path = unhex(h["path_hex"].get<std::string>());
    if (h["valid"].get<bool>() && path.ends_with(file_name)) return true;
  }
  return false;
}

TEST(ProcessWindows, OnlyTheThreePipeEndsReachTheChild) {
  const trov::TempDir dir = trov::TempDir::create();
  const LeakyFile leak(dir.path() / "leaked.txt");
  ASSERT_NE(leak.get(), INVALID_HANDLE_VALUE);

  // The check can fail: a child started the careless way takes the file along.
  {
    const std::filesystem::path out = dir.path() / "careless.json";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE out_file = ::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(out_file, INVALID_HANDLE_VALUE);
    ASSERT_NE(::SetEnvironmentVariableW(L"PROBE_HANDLES", support::wide(leak.value()).c_str()), 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out_file;
    std::wstring line = L"probe report";
    PROCESS_INFORMATION info{};
    ASSERT_NE(::CreateProcessW(support::wide(TROV_PROBE).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &startup, &info),
              0);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(out_file);
    ::SetEnvironmentVariableW(L"PROBE_HANDLES", nullptr);
    std::ifstream in(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(reached(nlohmann::json::parse(text), "leaked.txt")) << "the probe cannot see an inherited handle";
  }

  // While another thread starts processes too, each making its own pipe
  // ends inheritable for a moment.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) static_cast<void>(trov::run(std::move(probe("echo").input("x"))));
  });
  for (int i = 0; i < 10; ++i) {
    const nlohmann::json r = report(std::move(probe("report").env("PROBE_HANDLES", leak.value())));
    EXPECT_FALSE(reached(r, "leaked.txt")) << "run " << i;
    // Its only pipes are its standard handles: no end of another run's pipes.
    std::vector<std::uint64_t> pipes = r["pipes"].get<std::vector<std::uint64_t>>();
    std::vector<std::uint64_t> standard = r["std_values"].get<std::vector<std::uint64_t>>();
    std::sort(pipes.begin(), pipes.end());
    std::sort(standard.begin(), standard.end());
    EXPECT_THAT(r["std"], ElementsAre("pipe", "pipe", "pipe"));
    EXPECT_EQ(pipes, standard) << "run " << i;
  }
  stop = true;
  other.join();
}

// The job holds everything the tool starts: it allows no breakaway, so a
// child asked to start outside it is refused (Windows) or stays inside.
TEST(ProcessWindows, NothingTheToolStartsCanBreakAwayFromItsJob) {
  const trov::Output output = trov::run(probe("breakaway"));
  const std::string out(output.out.view());
  ASSERT_TRUE(out.starts_with("flags ")) << out << output.err.view();
  const unsigned long flags = std::stoul(out.substr(6), nullptr, 16);
  EXPECT_EQ(flags & (JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK), 0UL) << out;
  // ERROR_ACCESS_DENIED, Windows's and Wine's answer to a breakaway the job forbids.
  EXPECT_THAT(out, HasSubstr(" breakaway refused 5\n")) << "a child was let out of the job";
}

TEST(ProcessWindows, EndingTheRunEndsEverythingTheToolStarted) {
  const std::string name = "trov-orphan-" + std::to_string(::GetCurrentProcessId());
  const trov::Output output = trov::run(std::move(probe("orphan").arg(name)));
  const std::string out(output.out.view());
  ASSERT_TRUE(out.starts_with("left ")) << out << output.err.view();
  const auto pid = static_cast<DWORD>(std::stoul(out.substr(5)));
  // The grandchild held the mutex and never ends by itself: the mutex is gone,
  // or abandoned, only once its holder was ended.
  const HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, support::wide(name).c_str());
  if (mutex == nullptr) {
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    return;
  }
  const DWORD waited = ::WaitForSingleObject(mutex, 30000);
  ::CloseHandle(mutex);
  if (waited != WAIT_ABANDONED) {
    ADD_FAILURE() << "the grandchild " << pid << " is still alive";
    if (const HANDLE left = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
      ::TerminateProcess(left, 1);
      ::CloseHandle(left);
    }
  }
}

}  // namespace
}  // namespace process_windows_test
