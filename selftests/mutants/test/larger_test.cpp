#include <signal.h>

#include <csignal>

#include "larger.hpp"

namespace {
void ignore(int) {}
}  // namespace

// A wrong answer ends the test by a signal left at its default action, as a
// write to a closed pipe ends one: the tool must count that as a failure.
// A signal raised first that the test handles does not end it, nor does
// one it blocks, which stays pending: what it runs after still counts as
// reached.
int main() {
  std::signal(SIGUSR1, ignore);
  std::raise(SIGUSR1);
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  sigprocmask(SIG_BLOCK, &usr2, nullptr);
  std::raise(SIGUSR2);
  if (larger(2, 1) != 2 || larger(1, 2) != 2) std::raise(SIGPIPE);
  return 0;
}
