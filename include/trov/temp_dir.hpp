// A private temporary directory that is removed with its contents.
#pragma once

#include <filesystem>
#include <string_view>

namespace trov {

// Owns a new, uniquely named directory (mode 0700) directly under the system's
// temporary directory, which honours TMPDIR; removes it and everything below
// it when released, never following a symbolic link out of it.
class TempDir {
 public:
  // Creates the directory; throws std::system_error or
  // std::filesystem::filesystem_error naming what failed.
  [[nodiscard]] static TempDir create(std::string_view prefix = "trov-");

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

// Removes `path` and everything below it without following symbolic links;
// failures are ignored and may leave parts behind.
void remove_tree(const std::filesystem::path& path) noexcept;

}  // namespace trov
