// Signal names on POSIX systems.
#include <string.h>

#include "platform.hpp"

namespace trov::platform {

std::string signal_name(int number) {
  const char* abbrev = ::sigabbrev_np(number);
  if (abbrev == nullptr) return {};
  return std::string("SIG") + abbrev;
}

}  // namespace trov::platform
