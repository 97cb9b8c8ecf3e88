// The one decision every wait for a child takes on POSIX: whether waitid's
// answer tells of an exit. macOS can answer a child that only stopped as
// if it had exited; no macOS runs here, so each answer is tried as it
// would come.
#include "posix/child_exit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace child_exit_test {
namespace {

struct Answer {
  const char* name;
  int si_code;
  bool exited;
};

TEST(ChildExit, OnlyAnEndedProcessOfThatIdIsAnExit) {
  const Answer answers[] = {
      {"CLD_EXITED", CLD_EXITED, true},       {"CLD_KILLED", CLD_KILLED, true},
      {"CLD_DUMPED", CLD_DUMPED, true},       {"CLD_STOPPED", CLD_STOPPED, false},
      {"CLD_CONTINUED", CLD_CONTINUED, false}, {"CLD_TRAPPED", CLD_TRAPPED, false},
  };
  constexpr pid_t kChild = 4242;
  for (const Answer& a : answers) {
    siginfo_t info{};
    info.si_pid = kChild;
    info.si_code = a.si_code;
    EXPECT_EQ(trov::platform::reports_exit(info, kChild), a.exited) << a.name;
    // Another child's answer, and WNOHANG's "nothing yet" (no id), are no exit of this one.
    info.si_pid = kChild + 1;
    EXPECT_FALSE(trov::platform::reports_exit(info, kChild)) << a.name << " of another child";
    info.si_pid = 0;
    EXPECT_FALSE(trov::platform::reports_exit(info, kChild)) << a.name << " without an id";
  }
}

}  // namespace
}  // namespace child_exit_test
