// Which way this build does what the system may or may not offer: the
// portable build must take every fallback, and the default build on a
// current glibc every fast path, or a silent fall-back would go unnoticed.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>

#include "platform.hpp"
#include "trov/process.hpp"

namespace {

std::map<std::string, std::string> chosen() {
  const auto paths = trov::platform::chosen_paths();
  return {paths.begin(), paths.end()};
}

TEST(PlatformPaths, AreTheOnesThisBuildWasConfiguredFor) {
  const std::map<std::string, std::string> paths = chosen();
#if TROV_EXPECT_PORTABLE
  const std::map<std::string, std::string> expected = {
      {"spawn", "fork and exec, closing every descriptor from 3 found open"},
      {"pipes", "pipe, then FD_CLOEXEC under the descriptor lock"},
      {"signal names", "own table"},
      {"capture memory", "heap"},
      {"pipe size", "system default"},
      {"child exit", "polling"},
      {"environment", "environ"},
  };
  EXPECT_EQ(paths, expected);
#elif defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  const std::map<std::string, std::string> expected = {
      {"spawn", "posix_spawn, closing descriptors from 3 (addclosefrom_np)"},
      {"pipes", "pipe2 with O_CLOEXEC"},
      {"signal names", "sigabbrev_np"},
      {"capture memory", "mremap with huge pages"},
      {"pipe size", "F_SETPIPE_SZ"},
      {"child exit", "pidfd_open, else polling"},
      {"environment", "environ"},
  };
  EXPECT_EQ(paths, expected);
#else
  GTEST_SKIP() << "no expectation for this system's fast paths";
#endif
}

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

}  // namespace
