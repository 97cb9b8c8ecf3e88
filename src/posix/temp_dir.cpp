// Temporary directories on POSIX systems: creation, the lock that marks one
// in use, link-safe removal, and the sweep of those an ended process left.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "posix/fd.hpp"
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

void note(int& error, int value) noexcept {
  if (error == 0) error = value;
}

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
  // `error` keeps the first failure's number.
  static Dir open(int at, const char* name, int flags, const struct stat& expected, int& error) noexcept {
    const int fd = ::openat(at, name, flags);
    if (fd < 0) {
      note(error, errno);
      return {};
    }
    struct stat st {};
    DIR* dir = nullptr;
    if (::fstat(fd, &st) != 0 || !same_file(st, expected) || (dir = ::fdopendir(fd)) == nullptr) {
      note(error, errno != 0 ? errno : ESTALE);
      ::close(fd);
      return {};
    }
    return Dir(dir);
  }

  static void note(int& error, int value) noexcept {
    if (error == 0) error = value;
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
// removed: removing while reading may make readdir skip entries. A listing
// that fails (a refused getdents) is noted in `error`, which then tells why
// the directory stays rather than that it was not empty.
std::vector<Entry> list(const Dir& dir, int& error) {
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.stream());  // NOLINT(concurrency-mt-unsafe)
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type == DT_DIR});
  }
  if (errno != 0) note(error, errno);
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
Dir remove_or_open(const Dir& parent, const Entry& entry, dev_t device, struct stat& st, int& error) noexcept {
  const char* name = entry.name.c_str();
  if (!entry.directory) {
    if (::unlinkat(parent.fd(), name, 0) == 0 || errno == ENOENT) return {};
    // EISDIR on Linux, EPERM elsewhere, for a directory.
    if (errno != EISDIR && errno != EPERM) {
      note(error, errno);
      return {};
    }
  }
  if (::fstatat(parent.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) note(error, errno);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) {
    // Not a directory after all, and it would not go.
    note(error, EPERM);
    return {};
  }
  // A file system mounted below the home is not the home's to delete.
  if (st.st_dev != device) {
    note(error, EXDEV);
    return {};
  }
  if (::unlinkat(parent.fd(), name, AT_REMOVEDIR) == 0) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) {
    note(error, errno);
    return {};
  }
  grant_owner(parent.fd(), name, st);
  return Dir::open(parent.fd(), name, kDirFlags, st, error);
}

// Depth-first without recursion: one open directory at a time (two while
// moving between levels), climbing back through "..", checked against the
// identity recorded on the way down, so the tree may not move it elsewhere.
// Returns the number of the first failure that left something, or 0.
int remove_directory_tree(const char* path, const struct stat& root) {
  int error = 0;
  Dir current = Dir::open(AT_FDCWD, path, kDirFlags, root, error);
  if (!current) return error;
  std::vector<Level> levels;
  levels.push_back({std::string(), root, list(current, error)});
  while (true) {
    if (!levels.back().pending.empty()) {
      const Entry entry = std::move(levels.back().pending.back());
      levels.back().pending.pop_back();
      struct stat st {};
      Dir child = remove_or_open(current, entry, root.st_dev, st, error);
      if (!child) continue;
      levels.push_back({entry.name, st, list(child, error)});
      current = std::move(child);
      continue;
    }
    if (levels.size() == 1) break;
    const Level done = std::move(levels.back());
    levels.pop_back();
    current = Dir::open(current.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC, levels.back().st, error);
    if (!current) return error;  // the tree moved: whatever ".." is now, it is not ours
    struct stat st {};
    if (::fstatat(current.fd(), done.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, done.st) &&
        ::unlinkat(current.fd(), done.name.c_str(), AT_REMOVEDIR) != 0) {
      note(error, errno);
    }
  }
  current.reset();
  if (::rmdir(path) == 0 || errno == ENOENT) return 0;
  note(error, errno);
  return error;
}

}  // namespace

std::error_code remove_tree(const std::filesystem::path& path) noexcept {
  const char* p = path.c_str();
  // An empty directory, as most homes are at the end, takes one call and
  // no descriptor: it goes even when none is left to open.
  if (::rmdir(p) == 0) return {};
  struct stat st {};
  if (::lstat(p, &st) != 0) return errno == ENOENT ? std::error_code() : std::error_code(errno, os_category());
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p) == 0 || errno == ENOENT) return {};
    return {errno, os_category()};
  }
  grant_owner(AT_FDCWD, p, st);
  try {
    const int error = remove_directory_tree(p, st);
    return error == 0 ? std::error_code() : std::error_code(error, os_category());
  } catch (...) {
    // Out of memory for the entry lists: the rest stays.
    return {ENOMEM, os_category()};
  }
}

namespace {

constexpr std::string_view kMarkSuffix = ".lock";
// What a mark says first, so that a sweep never takes a file of that name
// that something else made for a mark; the names of the run's directories
// follow it, one a line.
constexpr std::string_view kMarkText = "trov: the directories named below are in use while this file is locked\n";
constexpr std::string_view kSuffixAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 6;

std::string random_suffix() {
  // From the kernel, needing no descriptor: libc++'s random_device opens
  // /dev/urandom, which fails where the descriptors have run out.
  std::uint64_t seed = 0;
  if (::getentropy(&seed, sizeof seed) != 0) {
    std::random_device device;
    seed = (std::uint64_t{device()} << 32U) ^ device();
  }
  std::mt19937_64 random(seed ^ static_cast<std::uint64_t>(::getpid()));
  std::string suffix;
  for (std::size_t i = 0; i < kSuffixLength; ++i) suffix += kSuffixAlphabet[random() % kSuffixAlphabet.size()];
  return suffix;
}

// Whether `text` is `head` and a unique suffix.
bool is_named(std::string_view text, std::string_view head, std::string_view tail = {}) {
  if (text.size() != head.size() + kSuffixLength + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) {
    return false;
  }
  return text.substr(head.size(), kSuffixLength).find_first_not_of(kSuffixAlphabet) == std::string_view::npos;
}

// The directory of the user's marks for `prefix`: one name per user, so
// that no user's run looks at another's.
std::string marks_name(std::string_view prefix) { return std::string(prefix) + "marks-" + std::to_string(::geteuid()); }

// Opens the marks' directory `path` when it is this user's own directory,
// not a link; makes it first when `make`.
Fd open_marks(const std::filesystem::path& path, bool make) {
  if (make && ::mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST) return {};
  Fd dir(::open(path.c_str(), kDirFlags));
  struct stat st {};
  if (!dir.open() || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
  // Only this user may add or remove a mark, and the user may (a umask may
  // have made it otherwise).
  if ((st.st_mode & 07777) != S_IRWXU && ::fchmod(dir.get(), S_IRWXU) != 0) return {};
  return dir;
}

RunMark no_mark(std::string_view prefix) { return {-1, std::string(prefix), {}, 0}; }

}  // namespace

RunMark make_run_mark(const std::filesystem::path& base, std::string_view prefix) noexcept {
  std::filesystem::path marks;
  // Gives up, taking the directory of marks along when no other mark is
  // in it.
  const auto none = [&] {
    if (!marks.empty()) ::rmdir(marks.c_str());
    return no_mark(prefix);
  };
  try {
    marks = base / marks_name(prefix);
    // Another run's end may remove the directory between our making it and
    // our mark landing in it: then it is made again.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const Fd dir = open_marks(marks, true);
      if (!dir.open()) return none();
      const std::string name = std::string(prefix) + random_suffix();
      const std::string file = name + std::string(kMarkSuffix);
      Fd fd(::openat(dir.get(), file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.open()) {
        if (errno == EEXIST || errno == ENOENT) continue;
        return none();
      }
      // Locked before it says what it is: until then a sweep takes it for
      // one a dead run left unfinished and may remove it, which the link
      // count then shows.
      int locked = 0;
      while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
      }
      struct stat st {};
      if (locked == 0 && ::fstat(fd.get(), &st) == 0 && st.st_nlink == 0) continue;
      if (locked != 0 || ::pwrite(fd.get(), kMarkText.data(), kMarkText.size(), 0) != static_cast<ssize_t>(kMarkText.size())) {
        // No lock (a file system without flock), or no room (ulimit -f,
        // a full disk): no mark, and nothing of it left.
        ::unlinkat(dir.get(), file.c_str(), 0);
        return none();
      }
      return {fd.release(), name + "-", marks / file, kMarkText.size()};
    }
  } catch (...) {
    // Out of memory for the names, or no randomness: no mark.
  }
  return none();
}

std::filesystem::path make_marked_dir(RunMark& mark, const std::filesystem::path& base, std::string_view prefix) {
  if (mark.handle < 0) return make_unique_dir(base, prefix);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = mark.stem + random_suffix();
    // Recorded before it exists, so that a sweep finds it however this
    // run ends; a name whose making fails stays recorded, harmless, as a
    // sweep removes only a directory of this user's that is there.
    const std::string line = name + "\n";
    if (::pwrite(static_cast<int>(mark.handle), line.data(), line.size(), static_cast<off_t>(mark.size)) !=
        static_cast<ssize_t>(line.size())) {
      // The mark cannot grow (ulimit -f): a name no sweep will ever take.
      // What a short write left past the last whole line is never read.
      return make_unique_dir(base, prefix);
    }
    mark.size += line.size();
    std::filesystem::path path = base / name;
    if (::mkdir(path.c_str(), S_IRWXU) != 0) {
      if (errno == EEXIST) continue;
      throw os_error(errno, "creating a temporary directory in " + base.string());
    }
    // As for make_unique_dir: the umask must not lock the owner out.
    if (::chmod(path.c_str(), S_IRWXU) != 0) {
      const int error = errno;
      ::rmdir(path.c_str());
      throw os_error(error, "making " + path.string() + " private");
    }
    return path;
  }
  throw os_error(EEXIST, "creating a temporary directory in " + base.string());
}

std::error_code end_run_mark(const RunMark& mark, bool remove) noexcept {
  const Fd fd(static_cast<int>(mark.handle));
  if (!remove || mark.file.empty()) return {};
  // While still held, if it is: no sweep can take it in between. The
  // directory of marks goes with its last one.
  if (::unlink(mark.file.c_str()) != 0 && errno != ENOENT) return {errno, os_category()};
  ::rmdir(mark.file.parent_path().c_str());
  return {};
}

namespace {

// What a file of a mark's name says.
enum class Content { mark, unfinished, other };

// Reads what `fd` holds, up to `limit` bytes: a mark's text and the names
// after it, the start of a mark's text (a mark its run did not finish), or
// something else, as is one that cannot be read: it may be a dead run's
// whole record, for a later sweep to read.
Content read_mark(int fd, std::string& names) {
  constexpr std::size_t kLimit = std::size_t{1} << 20U;
  std::string text;
  char buffer[4096];
  for (off_t at = 0; text.size() < kLimit;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Content::other;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  if (text.size() < kMarkText.size()) return kMarkText.starts_with(text) ? Content::unfinished : Content::other;
  if (!std::string_view(text).starts_with(kMarkText)) return Content::other;
  names = text.substr(kMarkText.size());
  return Content::mark;
}

// Takes the file `name` of the marks' directory `dir` when it is a regular
// file of this user's held by no process; the descriptor then holds it.
Fd take_abandoned(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.open()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  // Held by a running process; or a system without such locks, where a
  // live run cannot be told from one that ended.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  // Still the file of that name: not one a sweep beside us removed.
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, named)) return {};
  return fd;
}

}  // namespace

void sweep_abandoned(const std::filesystem::path& base, std::string_view prefix,
                     const std::function<void(const std::filesystem::path&, const std::error_code&)>& left) noexcept {
  try {
    // By path under the base, which need not be readable: nothing in it
    // is listed.
    const Fd marks_fd = open_marks(base / marks_name(prefix), false);
    if (!marks_fd.open()) return;
    std::vector<std::string> marks;
    {
      const int listed = ::dup(marks_fd.get());
      if (listed < 0) return;
      DIR* dir = ::fdopendir(listed);
      if (dir == nullptr) {
        ::close(listed);
        return;
      }
      while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
        if (is_named(entry->d_name, prefix, kMarkSuffix)) marks.emplace_back(entry->d_name);
      }
      ::closedir(dir);
    }
    for (const std::string& mark : marks) {
      const Fd held = take_abandoned(marks_fd.get(), mark);
      if (!held.open()) continue;
      std::string names;
      const Content content = read_mark(held.get(), names);
      if (content == Content::other) continue;
      const std::string stem = mark.substr(0, mark.size() - kMarkSuffix.size()) + "-";
      bool all_gone = true;
      // Each whole line a name of the mark's stem; what a write cut short
      // left after the last line was never made.
      for (std::size_t at = 0, end = 0; (end = names.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string name = names.substr(at, end - at);
        if (!is_named(name, stem)) continue;
        struct stat st {};
        // Only this user's own directories, never a link, never a kept one.
        const std::filesystem::path home = base / name;
        if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        struct stat kept {};
        if (::lstat((base / (name + std::string(kKeptSuffix))).c_str(), &kept) == 0) continue;
        if (const std::error_code error = remove_tree(home)) {
          left(home, error);
          all_gone = false;
        }
      }
      if (all_gone) ::unlinkat(marks_fd.get(), mark.c_str(), 0);
    }
  } catch (...) {
    // Out of memory: what is not swept now is swept by a later run.
  }
}

}  // namespace trov::platform
