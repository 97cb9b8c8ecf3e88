// Temporary directories on POSIX systems: creation and link-safe removal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform.hpp"
#include "trov/error.hpp"

namespace trov::platform {

std::filesystem::path make_unique_dir(const std::filesystem::path& base, std::string_view prefix) {
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw os_error(errno, "creating a temporary directory in " + base.string());
  }
  return pattern;
}

namespace {

void remove_contents(int dir_fd) noexcept;

// Removes entry `name` of the open directory `dir_fd`; a symbolic link is
// unlinked, never followed.
void remove_entry(int dir_fd, const char* name) noexcept {
  if (::unlinkat(dir_fd, name, 0) == 0) return;
  if (errno != EISDIR && errno != EPERM) return;
  int sub = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0 && errno == EACCES) {
    // A tool may leave a directory it made unreadable; it is still ours.
    ::fchmodat(dir_fd, name, S_IRWXU, 0);
    sub = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (sub < 0) return;
  remove_contents(sub);  // takes ownership of sub
  ::unlinkat(dir_fd, name, AT_REMOVEDIR);
}

void remove_contents(int dir_fd) noexcept {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  // Collect first: removing while reading may make readdir skip entries.
  std::vector<std::string> names;
  try {
    while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  } catch (...) {
    ::closedir(dir);
    return;
  }
  for (const std::string& name : names) remove_entry(::dirfd(dir), name.c_str());
  ::closedir(dir);
}

}  // namespace

void remove_tree(const std::filesystem::path& path) noexcept {
  const std::string& p = path.native();
  if (::unlink(p.c_str()) == 0) return;
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  remove_contents(fd);
  ::rmdir(p.c_str());
}

}  // namespace trov::platform
