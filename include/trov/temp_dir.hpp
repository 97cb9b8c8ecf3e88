// A private temporary directory that is removed with its contents.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace trov {

// Owns a new, uniquely named directory (mode 0700 whatever the umask)
// directly under the system's temporary directory: the first non-empty of
// TMPDIR, TMP, TEMP and TEMPDIR, else /tmp, made absolute. Removes it and
// everything below it when released (see remove_tree).
//
// Made under a TempDirJanitor, it is marked in use by the janitor's run
// until that run ends, however it ends (see TempDirJanitor); the directory
// itself holds nothing of it.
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

  // Leaves the directory as it is when released, and makes an empty
  // directory beside it, NAME.kit, for whatever its keeper adds: no sweep
  // removes a directory with one. Returns the kit's path, or an empty path
  // when it could not be made.
  std::filesystem::path keep() noexcept;

 private:
  TempDir(std::filesystem::path path, std::string_view noun);
  void release() noexcept;

  std::filesystem::path path_;
  std::string noun_;
  bool keep_ = false;
};

// Removes `path` and everything below it. Symbolic links are unlinked, never
// followed; directories get their owner's rights back first, so what a tool
// made read-only or inaccessible still goes; it never crosses into another
// file system. An empty directory takes no descriptor; otherwise it holds a
// fixed number of descriptors and a fixed amount of stack at any depth.
// Failures are ignored silently and may leave parts behind; if the tree
// moves while it is being removed, removal stops.
void remove_tree(const std::filesystem::path& path) noexcept;

// Looks after the temporary directories made on the threads it is
// installed on, for one run of a program. Before its first directory of a
// prefix under a base, it removes the ones a run that has ended left there
// (a sweep), and marks its own as in use: they are named after a file that
// it holds until the run ends, however it ends (a flock on POSIX, a handle
// that shares nothing on Windows), so that no other run's sweep takes them.
// On POSIX that file is in a directory of the user's marks under the base
// and records each directory's name before the directory is made, so that
// a sweep reads no more than the marks however crowded the base is; on
// Windows it stands beside them. A directory that would not go when
// released is held to be tried again at the end.
class TempDirJanitor {
 public:
  TempDirJanitor();
  TempDirJanitor(const TempDirJanitor&) = delete;
  TempDirJanitor& operator=(const TempDirJanitor&) = delete;
  // Ends the marks, leaving their files for a later sweep unless finish()
  // found nothing left.
  ~TempDirJanitor();

  // Makes `janitor` the one of the calling thread while it lives.
  class Scope {
   public:
    explicit Scope(TempDirJanitor& janitor) noexcept;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    TempDirJanitor* outer_;
  };

  // The lines to say about abandoned directories a sweep could not remove,
  // since the last call ("warning: ..."), one per directory.
  [[nodiscard]] std::vector<std::string> take_notes();

  // Tries each directory handed over again, once the run's descriptors are
  // closed, and ends the marks; returns a line ("warning: ...") for each
  // directory that stays, naming it and why. A later sweep tries those again.
  [[nodiscard]] std::vector<std::string> finish() noexcept;

 private:
  friend class TempDir;
  struct State;
  // Makes a directory of `prefix` under `base`, marked: the first time,
  // sweeps and makes the mark. Throws std::system_error.
  [[nodiscard]] std::filesystem::path make(const std::filesystem::path& base, std::string_view prefix);
  // A directory that would not go.
  void hand_over(std::filesystem::path path, std::string noun, std::error_code error) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace trov
