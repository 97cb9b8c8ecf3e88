// The descriptor owner: closing it closes whatever number it holds, the
// standard ones too (a pipe takes 0 where standard input was closed).
#include "posix/fd.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace fd_test {
namespace {

// In a child of its own, as the test moves this process's standard input.
TEST(Fd, CloseOrThrowClosesEachNumberItHoldsStandardOnesToo) {
  for (const int number : {0, 1, 2, 3}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(number);
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd != number) ::_exit(2);
      trov::platform::Fd owner(fd);
      owner.close_or_throw("closing the test's descriptor");
      const bool closed = ::fcntl(number, F_GETFD) == -1 && errno == EBADF;
      ::_exit(closed && !owner.open() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "descriptor " << number << " was not free for the test";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "descriptor " << number << " is still open";
  }
}

}  // namespace
}  // namespace fd_test
