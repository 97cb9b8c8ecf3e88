// A private temporary directory that is removed with its contents.
#pragma once

#include <cstdint>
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
// While it is owned, a file beside it (NAME.lock) marks it in use until this
// process ends, however it ends; the directory itself holds nothing of it.
// Under a TempDirJanitor, the directories of the same prefix that an ended
// process left are removed before the first one is made, and one that cannot
// be removed when released is handed to the janitor.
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

  // Leaves the directory as it is when released; no later sweep removes it.
  void keep() noexcept { keep_ = true; }

 private:
  TempDir(std::filesystem::path path, std::intptr_t mark, std::string_view noun);
  void release() noexcept;

  std::filesystem::path path_;
  std::intptr_t mark_;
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

// Cleans up after the temporary directories made on the threads it is
// installed on, for one run of a program: sweeps the ones an ended process
// left, and holds the ones that would not go, to try them again at the end.
class TempDirJanitor {
 public:
  TempDirJanitor();
  TempDirJanitor(const TempDirJanitor&) = delete;
  TempDirJanitor& operator=(const TempDirJanitor&) = delete;
  // Releases what it still holds, as finish() does, without a word.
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
  // closed; returns a line ("warning: ...") for each that stays, naming it
  // and why. A later sweep tries those again.
  [[nodiscard]] std::vector<std::string> finish() noexcept;

 private:
  friend class TempDir;
  struct State;
  // Before the first directory of `prefix` under `base`: sweeps them.
  void sweep_once(const std::filesystem::path& base, std::string_view prefix) noexcept;
  // A directory that would not go, still marked.
  void hand_over(std::filesystem::path path, std::intptr_t mark, std::string noun, std::error_code error) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace trov
