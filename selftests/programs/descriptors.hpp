// The descriptors open in this process, found the same way on every POSIX
// system: no directory lists them everywhere (/proc/self/fd is Linux's;
// FreeBSD's /dev/fd shows 0 to 2 unless fdescfs is mounted), so each number
// below the limit is asked of poll, a batch at a time.
#pragma once

#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace descriptors {

// In ascending order; nothing when poll fails.
inline std::optional<std::vector<int>> open_descriptors() {
  rlimit limit{};
  rlim_t below = 1U << 16U;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) below = limit.rlim_cur;
  std::vector<int> open;
  std::vector<pollfd> batch;
  for (rlim_t first = 0; first < below; first += 1024) {
    batch.clear();
    for (rlim_t fd = first; fd < below && fd < first + 1024; ++fd) batch.push_back({static_cast<int>(fd), 0, 0});
    while (::poll(batch.data(), static_cast<nfds_t>(batch.size()), 0) < 0) {
      if (errno != EINTR && errno != EAGAIN) return std::nullopt;
    }
    for (const pollfd& p : batch) {
      if ((p.revents & POLLNVAL) == 0) open.push_back(p.fd);
    }
  }
  return open;
}

}  // namespace descriptors
