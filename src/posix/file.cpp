// Whole-file writes on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform.hpp"
#include "posix/fd.hpp"
#include "trov/error.hpp"

namespace trov::platform {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.open()) throw os_error(errno, "cannot create " + path.string());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, "cannot write " + path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a delayed write error; it must not go unnoticed.
  if (::close(fd.release()) != 0) throw os_error(errno, "cannot write " + path.string());
}

}  // namespace trov::platform
