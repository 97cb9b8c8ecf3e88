// Temporary directories on POSIX systems: creation and link-safe removal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "trov/error.hpp"

namespace trov::platform {

// The rule of libstdc++'s temp_directory_path on POSIX systems, except that an
// empty variable counts as unset; made absolute so the path stays valid when
// the working directory changes.
TempBase temp_base() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const std::optional<std::string> value = get_env(name);
    if (!value || value->empty()) continue;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(*value, ec);
    return {ec ? std::filesystem::path(*value) : std::move(absolute), name};
  }
  return {"/tmp", {}};
}

std::filesystem::path make_unique_dir(const std::filesystem::path& base, std::string_view prefix) {
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw os_error(errno, "creating a temporary directory in " + base.string());
  }
  // mkdtemp's 0700 is filtered by the umask; a mask such as 0777 would leave
  // the owner locked out of a directory it must fill.
  if (::chmod(pattern.c_str(), S_IRWXU) != 0) {
    const int error = errno;
    ::rmdir(pattern.c_str());
    throw os_error(error, "making " + pattern + " private");
  }
  return pattern;
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An open directory stream; its descriptor serves the *at() calls.
class Dir {
 public:
  Dir() noexcept = default;
  Dir(Dir&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  Dir& operator=(Dir&& other) noexcept {
    if (this != &other) {
      reset();
      dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() { reset(); }

  // Opens `name` relative to `at` as a directory, provided it is still the
  // file `expected` describes (it may have been swapped since it was looked at).
  static Dir open(int at, const char* name, int flags, const struct stat& expected) noexcept {
    const int fd = ::openat(at, name, flags);
    if (fd < 0) return {};
    struct stat st {};
    DIR* dir = nullptr;
    if (::fstat(fd, &st) != 0 || !same_file(st, expected) || (dir = ::fdopendir(fd)) == nullptr) {
      ::close(fd);
      return {};
    }
    return Dir(dir);
  }

  [[nodiscard]] explicit operator bool() const noexcept { return dir_ != nullptr; }
  [[nodiscard]] int fd() const noexcept { return ::dirfd(dir_); }
  [[nodiscard]] DIR* stream() const noexcept { return dir_; }
  void reset() noexcept {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = nullptr;
  }

 private:
  explicit Dir(DIR* dir) noexcept : dir_(dir) {}
  DIR* dir_ = nullptr;
};

struct Entry {
  std::string name;
  bool directory;  // by readdir's word, when the file system gives one
};

// A directory on the way down from the root: its name in its parent, its
// identity, and the entries not yet tried.
struct Level {
  std::string name;
  struct stat st;
  std::vector<Entry> pending;
};

// All entries of a freshly opened directory. Listed before anything is
// removed: removing while reading may make readdir skip entries.
std::vector<Entry> list(const Dir& dir) {
  std::vector<Entry> entries;
  while (const dirent* entry = ::readdir(dir.stream())) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type == DT_DIR});
  }
  return entries;
}

// Gives the owner back the rights needed to list a directory and remove its
// entries. A tool running as the same user could swap the entry for a link
// after the lstat; it could chmod that target itself just as well.
void grant_owner(int at, const char* name, const struct stat& st) noexcept {
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmodat(at, name, (st.st_mode & 07777) | S_IRWXU, 0);
}

// Removes entry `entry` of `parent` if it is a file, a link or an empty
// directory; returns a non-empty directory opened for descent, described by
// `st`, or nothing when the entry is gone or cannot be removed.
Dir remove_or_open(const Dir& parent, const Entry& entry, dev_t device, struct stat& st) noexcept {
  const char* name = entry.name.c_str();
  if (!entry.directory) {
    if (::unlinkat(parent.fd(), name, 0) == 0) return {};
    // EISDIR on Linux, EPERM elsewhere, for a directory.
    if (errno != EISDIR && errno != EPERM) return {};
  }
  if (::fstatat(parent.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return {};
  // A file system mounted below the home is not the home's to delete.
  if (st.st_dev != device) return {};
  if (::unlinkat(parent.fd(), name, AT_REMOVEDIR) == 0) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return {};
  grant_owner(parent.fd(), name, st);
  return Dir::open(parent.fd(), name, kDirFlags, st);
}

// Depth-first without recursion: one open directory at a time (two while
// moving between levels), climbing back through "..", checked against the
// identity recorded on the way down, so the tree may not move it elsewhere.
void remove_directory_tree(const char* path, const struct stat& root) {
  Dir current = Dir::open(AT_FDCWD, path, kDirFlags, root);
  if (!current) return;
  std::vector<Level> levels;
  levels.push_back({std::string(), root, list(current)});
  while (true) {
    if (!levels.back().pending.empty()) {
      const Entry entry = std::move(levels.back().pending.back());
      levels.back().pending.pop_back();
      struct stat st {};
      Dir child = remove_or_open(current, entry, root.st_dev, st);
      if (!child) continue;
      levels.push_back({entry.name, st, list(child)});
      current = std::move(child);
      continue;
    }
    if (levels.size() == 1) break;
    const Level done = std::move(levels.back());
    levels.pop_back();
    current = Dir::open(current.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC, levels.back().st);
    if (!current) return;  // the tree moved: whatever ".." is now, it is not ours
    struct stat st {};
    if (::fstatat(current.fd(), done.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, done.st)) {
      ::unlinkat(current.fd(), done.name.c_str(), AT_REMOVEDIR);
    }
  }
  current.reset();
  ::rmdir(path);
}

}  // namespace

void remove_tree(const std::filesystem::path& path) noexcept {
  const char* p = path.c_str();
  struct stat st {};
  if (::lstat(p, &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(p);
    return;
  }
  grant_owner(AT_FDCWD, p, st);
  try {
    remove_directory_tree(p, st);
  } catch (...) {
    // Out of memory for the entry lists: leave the rest, as with any failure.
  }
}

}  // namespace trov::platform
