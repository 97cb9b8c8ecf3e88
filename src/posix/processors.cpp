// The processors a POSIX process may run on.
#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <cerrno>
#include <cstddef>

#include "platform.hpp"

namespace trov::platform {

unsigned usable_processors() noexcept {
#ifdef __linux__
  // The affinity mask, not the online count that std::thread's
  // hardware_concurrency gives on glibc: a container or taskset limited to
  // two of sixty-four processors would otherwise start sixty-four workers.
  // The mask grows past 1024 processors only on machines that have them.
  for (int count = 1024; count <= (1 << 16); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(count);
    const int got = ::sched_getaffinity(0, size, set);
    const int usable = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return static_cast<unsigned>(usable);
    if (errno != EINVAL) break;
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 0;
}

}  // namespace trov::platform
