// The self-tests' own checks of what a run leaves behind, the open
// descriptors and the processes still running: they must see as much
// without /proc (macOS, a sandbox) as with it, or fail, never pass unseen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "processes.hpp"
#include "support.hpp"
#include "system.hpp"

namespace leak_checks_test {
namespace {

TEST(LeakChecks, DescriptorsAreCountedAsTheyOpenAndClose) {
  const std::size_t before = support::open_handles();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Far above the others, where a count that stops early would miss it.
  const int high = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(high, 900);
  EXPECT_EQ(support::open_handles(), before + 3);
  ::close(high);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(support::open_handles(), before);
}

// A child that waits to be killed, and is reaped by the test.
struct Child {
  pid_t pid = ::fork();
  Child() {
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(LeakChecks, ALiveProcessIsNeverTakenForGone) {
  const Child child;
  ASSERT_GT(child.pid, 0);
  EXPECT_FALSE(selftest::process_gone(child.pid));
}

TEST(LeakChecks, AReapedProcessIsGone) {
  Child child;
  ASSERT_GT(child.pid, 0);
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child.pid, nullptr, 0), child.pid);
  EXPECT_TRUE(selftest::process_gone(child.pid));
  child.pid = -1;
}

// A zombie answers kill(pid, 0): only /proc or ps tells it from a process
// that runs.
TEST(LeakChecks, AZombieNobodyReapsIsGone) {
  if (!selftest::no_proc().empty() && selftest::ps_state(::getpid()).empty()) {
    GTEST_SKIP() << "needs /proc or a ps that works without it, to tell a zombie from a process that runs";
  }
  Child child;
  ASSERT_GT(child.pid, 0);
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(selftest::process_gone(child.pid));
}

}  // namespace
}  // namespace leak_checks_test
