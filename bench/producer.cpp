// A tool that floods both outputs: writes N MiB to stdout and N MiB to
// stderr in alternating chunks, and only then reads its input to the end,
// so a capturer must drain both streams while its input is still pending.
//   producer MIB [PIPE_BYTES]
// PIPE_BYTES first sets both output pipes to that size (Linux), as a new
// macOS pipe (16 KiB) is, whatever the capturer made of them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "posix/config.hpp"

namespace {

constexpr std::size_t kChunk = std::size_t{64} << 10U;

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    static constexpr char kUsage[] = "usage: producer MIB [PIPE_BYTES]\n";
    write_all(2, kUsage, sizeof kUsage - 1);
    return 2;
  }
  const std::size_t total = std::strtoull(argv[1], nullptr, 10) << 20U;
#if TROV_HAVE_F_SETPIPE_SZ
  if (argc == 3) {
    const int bytes = std::atoi(argv[2]);
    if (::fcntl(1, F_SETPIPE_SZ, bytes) < 0 || ::fcntl(2, F_SETPIPE_SZ, bytes) < 0) return 3;
  }
#endif
  // Printable ASCII lines, so the capture's decoding takes its well-formed path.
  static char chunk[kChunk];
  for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = (i % 64 == 63) ? '\n' : static_cast<char>('a' + i % 26);
  for (std::size_t done = 0; done < total; done += kChunk) {
    const std::size_t n = total - done < kChunk ? total - done : kChunk;
    if (!write_all(1, chunk, n) || !write_all(2, chunk, n)) return 1;
  }
  char sink[4096];
  for (;;) {
    const ssize_t n = ::read(0, sink, sizeof sink);
    if (n == 0) return 0;
    if (n < 0 && errno != EINTR) return 1;
  }
}
