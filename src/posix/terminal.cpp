// Terminal detection on POSIX systems.
#include <unistd.h>

#include "platform.hpp"

namespace trov::platform {

bool is_terminal(int fd) noexcept { return ::isatty(fd) == 1; }

}  // namespace trov::platform
