#include <csignal>

#include "larger.hpp"

// A wrong answer ends the test by a signal left at its default action, as a
// write to a closed pipe ends one: the tool must count that as a failure.
int main() {
  if (larger(2, 1) != 2 || larger(1, 2) != 2) std::raise(SIGPIPE);
  return 0;
}
