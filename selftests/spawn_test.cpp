// The start report a forked child leaves before its exec, as the parent
// reads it: records of {what, errno} until the exec closes the pipe.
#include "posix/spawn.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "os_text.hpp"
#include "posix/fd.hpp"

namespace spawn_test {
namespace {

// The records' kinds, as the child writes them.
constexpr int kNoGroup = 1;
constexpr int kExecFailed = 2;

// The alarm that ends a child still reading: far beyond the moment a
// correct read takes, so that only an endless loop meets it.
constexpr unsigned kHang = 10;

// A stale EINTR in errno, as a poll interrupted before the report turned
// readable leaves it, is no interruption of the read that follows: the end
// of the pipe and a whole record are taken as what they are. Each read
// runs in a child, whose alarm ends a loop that would never end.
TEST(ExecReport, AStaleEintrIsNoInterruption) {
  const std::string program = "/nonexistent/tool";
  const struct {
    const char* shows;
    std::vector<std::array<int, 2>> records;
    std::string says;
  } cases[] = {
      {"the end alone: exec'd, in a group of its own", {}, "returned 0"},
      {"no group of its own, then the end", {{kNoGroup, EPERM}}, "returned " + std::to_string(EPERM)},
      {"the exec failed", {{kExecFailed, EACCES}},
       "threw " + std::to_string(EACCES) + " cannot start " + program + ": " + selftest::os_text(EACCES)},
  };
  for (const auto& c : cases) {
    auto [result_read, result_write] = trov::platform::cloexec_pipe("the test's result");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      result_read.reset();
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigset_t alarm_only;
      sigemptyset(&alarm_only);
      sigaddset(&alarm_only, SIGALRM);
      if (::sigaction(SIGALRM, &dfl, nullptr) != 0 || ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr) != 0) {
        ::_exit(2);
      }
      std::string said;
      try {
        auto [report, report_write] = trov::platform::cloexec_pipe("the report");
        for (const auto& record : c.records) {
          if (::write(report_write.get(), record.data(), sizeof record) != static_cast<ssize_t>(sizeof record)) {
            ::_exit(2);
          }
        }
        report_write.reset();
        ::alarm(kHang);
        errno = EINTR;
        said = "returned " + std::to_string(trov::platform::take_exec_report(report, program));
      } catch (const std::system_error& e) {
        said = "threw " + std::to_string(e.code().value()) + " " + e.what();
      }
      const bool written = ::write(result_write.get(), said.data(), said.size()) == static_cast<ssize_t>(said.size());
      ::_exit(written ? 0 : 2);
    }
    result_write.reset();
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(result_read.get(), buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      ADD_FAILURE() << c.shows << ": still reading the report after " << kHang << " s";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.shows << ": the child ended with " << status;
    EXPECT_EQ(said, c.says) << c.shows;
  }
}

}  // namespace
}  // namespace spawn_test
