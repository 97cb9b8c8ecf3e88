// A private temporary directory that is removed with its contents.
#pragma once

#include <filesystem>
#include <string_view>

namespace trov {

// Owns a new, uniquely named directory (mode 0700 whatever the umask)
// directly under the system's temporary directory: the first non-empty of
// TMPDIR, TMP, TEMP and TEMPDIR, else /tmp, made absolute. Removes it and
// everything below it when released (see remove_tree).
class TempDir {
 public:
  // Creates the directory; `noun` says what it is for messages. Throws
  // std::system_error naming the directory tried and where it came from, as
  // in "cannot create a temporary directory in /x (from TMPDIR): No such file
  // or directory (os error 2)" or "... in /tmp (the default): ...".
  [[nodiscard]] static TempDir create(std::string_view prefix = "trov-",
                                      std::string_view noun = "temporary directory");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // The directory's absolute path.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) noexcept : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Removes `path` and everything below it. Symbolic links are unlinked, never
// followed; directories get their owner's rights back first, so what a tool
// made read-only or inaccessible still goes; it never crosses into another
// file system. It holds a fixed number of descriptors and a fixed amount of
// stack at any depth. Failures are ignored silently and may leave parts
// behind; if the tree moves while it is being removed, removal stops.
void remove_tree(const std::filesystem::path& path) noexcept;

}  // namespace trov
