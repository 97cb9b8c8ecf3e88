// Signals on Windows: a process ends with a 32-bit exit code, never by a
// signal, so no status names one. (The console's control events, Ctrl-C and
// Ctrl-Break, will be handled here.)
#include "platform.hpp"

namespace trov::platform {

std::string signal_name(int /*number*/) { return {}; }

}  // namespace trov::platform
