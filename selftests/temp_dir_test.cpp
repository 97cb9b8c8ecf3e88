// The private temporary directory.
#include "trov/temp_dir.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <set>

#include "support.hpp"
#include "trov/env.hpp"
#include "trov/file.hpp"

namespace temp_dir_test {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsNewPrivateAndDirectlyUnderTheTemporaryDirectory) {
  // Locals are destroyed in reverse order, so dir is deleted first, then the guard ends, and outer
  // goes last, once nothing is left inside it.
  const trov::TempDir outer = trov::TempDir::create();
  const trov::EnvVarGuard tmpdir(support::kTempVariable, trov::path_to_text(outer.path()));
  const trov::TempDir dir = trov::TempDir::create("home-");
  EXPECT_TRUE(dir.path().is_absolute());
  EXPECT_EQ(dir.path().parent_path(), outer.path());
  EXPECT_TRUE(dir.path().filename().string().starts_with("home-"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
#ifndef _WIN32
  // Windows: the access list, in TempDirWindows.IsPrivateToTheUser.
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. 0700 is read, write and search
  // for the owner alone, so a directory made with 0750 would fail here.
  EXPECT_EQ(st.st_mode & 0777U, 0700U);
#endif
}

TEST(TempDir, NamesAreUnique) {
  std::set<fs::path> paths;
  // Keeps all 50 directories alive together. If each were deleted at the end of its turn, a later
  // one could rightly take the same name again.
  std::vector<trov::TempDir> dirs;
  for (int i = 0; i < 50; ++i) {
    dirs.push_back(trov::TempDir::create());
    EXPECT_TRUE(paths.insert(dirs.back().path()).second);
  }
}

TEST(TempDir, ARelativeTmpdirStillYieldsAnAbsolutePath) {
  const trov::TempDir outer = trov::TempDir::create();
  // The current directory belongs to the whole process, so it is saved here and put back before
  // outer is deleted. Windows will not remove a directory that is some process's current one.
  const fs::path cwd = fs::current_path();
  fs::current_path(outer.path());
  fs::create_directory("rel");
  {
    const trov::EnvVarGuard tmpdir(support::kTempVariable, "rel");
    const trov::TempDir dir = trov::TempDir::create();
    EXPECT_TRUE(dir.path().is_absolute());
    EXPECT_EQ(dir.path().parent_path(), outer.path() / "rel");
  }
  fs::current_path(cwd);
}

TEST(TempDir, MissingTemporaryDirectoryIsAnError) {
  const trov::EnvVarGuard tmpdir(support::kTempVariable, "/nonexistent/trov-tmp");
  // The cast discards the result. Any exception type passes, but falling back to some other
  // directory would fail the test.
  EXPECT_ANY_THROW(static_cast<void>(trov::TempDir::create()));
}

TEST(TempDir, RemovesEverythingBelowItButNothingALinkPointsAt) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX symbolic links and modes; Windows: TempDirWindows.NeverFollowsAJunctionOrLinkOut "
                  "and RemovesReadOnlyEntries";
#else
  const trov::TempDir outside = trov::TempDir::create();
  trov::write_file(outside.path() / "keep.txt", "precious");
  fs::create_directory(outside.path() / "sub");
  trov::write_file(outside.path() / "sub" / "keep2.txt", "also precious");
  fs::path removed;
  {
    const trov::TempDir dir = trov::TempDir::create();
    removed = dir.path();
    fs::create_directories(dir.path() / "a" / "b" / "c");
    trov::write_file(dir.path() / "a" / "b" / "c" / "f", "x");
    fs::create_directory_symlink(outside.path(), dir.path() / "link-to-dir");
    // A link one level down checks that links are recognised at each depth of the walk, not just
    // among the top entries.
    fs::create_directory_symlink(outside.path() / "sub", dir.path() / "a" / "nested-link");
    fs::create_symlink(outside.path() / "keep.txt", dir.path() / "link-to-file");
    fs::create_symlink("/nonexistent", dir.path() / "dangling");
    // A directory its creator made unreadable is still removed.
    fs::create_directory(dir.path() / "locked");
    trov::write_file(dir.path() / "locked" / "f", "x");
    // The file goes in first, because mode 0 then bars an ordinary user from listing the directory
    // or unlinking f until the mode is loosened.
    fs::permissions(dir.path() / "locked", fs::perms::none);
  }
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(removed)));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside.path() / "sub" / "keep2.txt"));
#endif
}

TEST(TempDir, AFailedDeletionIsSilent) {
  // The directory is gone before its owner is released.
  const trov::TempDir dir = trov::TempDir::create();
  // The destructor then runs on a path that no longer exists. An exception leaving it would end
  // the whole test program, so reaching the next test is part of the check.
  trov::remove_tree(dir.path());
  EXPECT_FALSE(fs::exists(dir.path()));
}

TEST(TempDir, MovingHandsOverOwnership) {
  trov::TempDir a = trov::TempDir::create();
  // A copy taken before the move, since the test does not rely on what a.path() gives afterwards.
  const fs::path path = a.path();
  {
    const trov::TempDir b = std::move(a);
    EXPECT_EQ(b.path(), path);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, MoveAssignmentDeletesTheDirectoryItReplaces) {
  trov::TempDir kept = trov::TempDir::create();
  trov::TempDir replaced = trov::TempDir::create();
  const fs::path kept_path = kept.path();
  const fs::path replaced_path = replaced.path();
  // Makes the directory non-empty, so the assignment has to remove a tree and not just an empty
  // directory.
  trov::write_file(replaced_path / "f", "x");
  replaced = std::move(kept);
  EXPECT_FALSE(fs::exists(replaced_path)) << "the replaced directory was left behind";
  EXPECT_EQ(replaced.path(), kept_path);
  EXPECT_TRUE(fs::exists(kept_path));
}

}  // namespace
}  // namespace temp_dir_test
