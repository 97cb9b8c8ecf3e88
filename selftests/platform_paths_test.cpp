// Which way this build does what the system may or may not offer: the
// portable build must take every fallback, and the default build on a
// current glibc every fast path, or a silent fall-back would go unnoticed.
#include <gtest/gtest.h>
#include <csignal>

#include <map>
#include <string>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "platform.hpp"
#include "trov/process.hpp"

namespace platform_paths_test {
namespace {

std::map<std::string, std::string> chosen() {
  const auto paths = trov::platform::chosen_paths();
  return {paths.begin(), paths.end()};
}

[[maybe_unused]] bool kernel_has_close_range() {
#if defined(__linux__) && defined(SYS_close_range)
  return ::syscall(SYS_close_range, ~0U, ~0U, 0U) == 0;
#else
  return false;
#endif
}

// Linux asks for what escapes a tool's group back unless the build says not to.
[[maybe_unused]] constexpr const char* kLinuxReaper =
    TROV_SELFTEST_SUBREAPER ? "PR_SET_CHILD_SUBREAPER" : "none (TROV_SUBREAPER=OFF)";

TEST(PlatformPaths, AreTheOnesThisBuildWasConfiguredFor) {
  const std::map<std::string, std::string> paths = chosen();
#if defined(_WIN32)
  const std::map<std::string, std::string> expected = {
      {"spawn", "CreateProcessW with a handle list, suspended into a kill-on-close job"},
      {"capture", "overlapped named pipes, one wait for everything"},
  };
  EXPECT_EQ(paths, expected);
#elif TROV_EXPECT_PORTABLE
  // As a Linux libc without the fast paths starts children, or the strictly
  // portable way; a kernel that refuses close_range gets the scan.
  const bool by_range = TROV_EXPECT_LINUX_START && kernel_has_close_range();
  const std::string spawn = std::string(TROV_EXPECT_LINUX_START ? "vfork" : "fork") + " and exec, closing " +
                            (by_range ? "descriptors from 3 with close_range" : "every descriptor from 3 found open");
  const std::map<std::string, std::string> expected = {
      {"spawn", spawn},
      {"pipes", "pipe, then FD_CLOEXEC under the descriptor lock"},
      {"signal names", "own table"},
      {"capture memory", "reserved mapping"},
      {"pipe size", "system default"},
      {"child exit", "polling"},
      {"environment", "environ"},
      {"escaped processes", kLinuxReaper},
  };
  EXPECT_EQ(paths, expected);
#elif defined(__linux__) && (TROV_EXPECT_MUSL || (defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)))
  // The kernel's calls are there with every Linux libc; the start and the
  // signal names are the libc's. Without addclosefrom_np (musl, glibc before
  // 2.34) children start with vfork; musl has no signal abbreviations.
  const std::string vfork_start = std::string("vfork and exec, closing ") +
                                  (kernel_has_close_range() ? "descriptors from 3 with close_range"
                                                            : "every descriptor from 3 found open");
#if TROV_EXPECT_MUSL
  const std::string spawn = vfork_start;
  const char* names = "own table";
#elif __GLIBC__ > 2 || __GLIBC_MINOR__ >= 34
  const std::string spawn = "posix_spawn, closing descriptors from 3 (addclosefrom_np)";
  const char* names = "sigabbrev_np";
#else
  const std::string spawn = vfork_start;
  const char* names = "sigabbrev_np";
#endif
  const std::map<std::string, std::string> expected = {
      {"spawn", spawn},
      {"pipes", "pipe2 with O_CLOEXEC"},
      {"signal names", names},
      {"capture memory", "mremap with huge pages"},
      {"pipe size", "F_SETPIPE_SZ"},
      {"child exit", "pidfd_open, else polling"},
      {"environment", "environ"},
      {"escaped processes", kLinuxReaper},
  };
  EXPECT_EQ(paths, expected);
#else
  GTEST_SKIP() << "no expectation for this system's fast paths";
#endif
}

// The C++ library and the UTF-8 validation are the ones the build asked for:
// a libc++ build that quietly took libstdc++, or an x86_64 build without
// its AVX2 path, fails here.
TEST(PlatformPaths, CompilerDependentPathsAreTheConfiguredOnes) {
  const auto paths = trov::platform::build_paths();
  const std::map<std::string, std::string> got(paths.begin(), paths.end());
#ifdef _MSC_VER
  const char* library = "MSVC STL";
#else
  const char* library = TROV_EXPECT_LIBCXX ? "libc++" : "libstdc++";
#endif
  const std::map<std::string, std::string> expected = {
      {"C++ library", library},
      {"UTF-8 validation", TROV_EXPECT_AVX2 ? "AVX2 where the processor has it, else scalar" : "scalar"},
  };
  EXPECT_EQ(got, expected);
}

#ifdef _WIN32
// The console's control events stand for signals there, and say what they were.
TEST(PlatformPaths, ControlEventsAreNamedForWhatTheUserDid) {
  EXPECT_EQ(trov::platform::signal_name(SIGINT), "Ctrl-C");
  EXPECT_EQ(trov::platform::signal_name(SIGBREAK), "Ctrl-Break");
  EXPECT_EQ(trov::platform::signal_name(SIGTERM), "the console closing");
  EXPECT_EQ(trov::platform::signal_name(SIGSEGV), "");
}
#else
// Whichever way the names come, the status shows the usual ones.
TEST(PlatformPaths, SignalNamesAreTheUsualOnes) {
  const struct {
    int number;
    const char* name;
  } signals[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
                 {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
                 {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"},
                 {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"}, {SIGSYS, "SIGSYS"},
                 {SIGXCPU, "SIGXCPU"}};
  for (const auto& s : signals) {
    EXPECT_EQ(trov::ExitStatus::signaled(s.number, false).to_string(),
              "signal: " + std::to_string(s.number) + " (" + s.name + ")");
  }
  EXPECT_EQ(trov::ExitStatus::signaled(0x7E, false).to_string(), "signal: 126") << "an unknown number stays bare";
}
#endif

}  // namespace
}  // namespace platform_paths_test
