// The processors a Windows process may run on.
#include <windows.h>

#include <bit>
#include <cstdint>

#include "platform.hpp"

namespace trov::platform {

unsigned usable_processors() noexcept {
  // The process's affinity in its processor group, which a job or
  // `start /affinity` narrows.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) == 0) return 0;
  return static_cast<unsigned>(std::popcount(static_cast<std::uintptr_t>(process)));
}

}  // namespace trov::platform
