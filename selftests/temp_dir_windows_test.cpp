// The private temporary directory on Windows: where it goes, who may enter
// it, what its errors say, and a removal that takes read-only entries and
// deep trees but never goes through a junction or symbolic link.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support.hpp"
#include "trov/env.hpp"
#include "trov/error.hpp"
#include "trov/file.hpp"
#include "trov/temp_dir.hpp"
#include "windows_links.hpp"
#include "windows_security.hpp"

namespace temp_dir_windows_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Points TMP (or removes it) and TEMP at a value for one scope.
class TempVariables {
 public:
  // The initialisers save both old values before the body overwrites them. The pointers are used
  // only during construction, so callers may pass c_str() of a temporary string. A null pointer
  // removes the variable.
  TempVariables(const char* tmp, const char* temp) : tmp_(save("TMP")), temp_(save("TEMP")) {
    support::raw_set("TMP", tmp);
    support::raw_set("TEMP", temp);
  }
  // A copy would restore the saved values a second time, possibly over a setting made in between.
  TempVariables(const TempVariables&) = delete;
  TempVariables& operator=(const TempVariables&) = delete;
  ~TempVariables() {
    // A variable that was unset was saved as an empty optional and goes back as null, so it ends
    // up unset again and not set to some value.
    support::raw_set("TMP", tmp_ ? tmp_->c_str() : nullptr);
    support::raw_set("TEMP", temp_ ? temp_->c_str() : nullptr);
  }

 private:
  static std::optional<std::string> save(const char* name) { return trov::env_get(name); }
  std::optional<std::string> tmp_;
  std::optional<std::string> temp_;
};

std::string text(const fs::path& p) { return trov::path_to_text(p); }

TEST(TempDirWindows, IsPrivateToTheUser) {
  const trov::TempDir outer = trov::TempDir::create();
  // Probes a directory the library has just made. Where the system rewrites access lists, the
  // checks below would judge the system's list and not the library's.
  if (!windows_security::keeps_access_lists(outer.path().native())) {
    GTEST_SKIP() << "this system does not keep a directory's access list as given (Wine maps it onto Unix "
                    "mode bits and reads back one of its own making), so privacy cannot be read back here";
  }
  const trov::TempDir dir = trov::TempDir::create();
  EXPECT_EQ(windows_security::privacy_fault(dir.path().native()), "");
  // What a tool creates inside inherits the one entry.
  trov::write_file(dir.path() / "f", "x");
  fs::create_directory(dir.path() / "sub");
  // Here the reported fault is the wanted answer: it shows that sub got its access from dir
  // through inheritance and not from a list of its own.
  EXPECT_THAT(windows_security::privacy_fault((dir.path() / "sub").native()), "it inherits entries from its parent");
}

TEST(TempDirWindows, GoesUnderTmpThenTemp) {
  const trov::TempDir a = trov::TempDir::create();
  const trov::TempDir b = trov::TempDir::create();
  {
    const TempVariables vars(text(a.path()).c_str(), text(b.path()).c_str());
    // The temporary TempDir lives until the end of this statement, so its directory is gone before
    // the variables are restored. With both variables set to different directories, the parent
    // shows which one won.
    EXPECT_EQ(trov::TempDir::create().path().parent_path(), a.path());
  }
  {
    const TempVariables vars(nullptr, text(b.path()).c_str());
    EXPECT_EQ(trov::TempDir::create().path().parent_path(), b.path());
  }
  {
    // A trailing separator names the same directory.
    const TempVariables vars((text(a.path()) + "\\").c_str(), nullptr);
    EXPECT_EQ(trov::TempDir::create().path().parent_path(), a.path());
  }
}

TEST(TempDirWindows, WorksUnderADirectoryNamedInAnyScript) {
  const trov::TempDir outer = trov::TempDir::create();
  // Mixes spaces with characters of different encoded sizes: U+00EB takes two bytes in UTF-8,
  // U+4E2D three, and U+1F600 four. The last is also a surrogate pair, D83D DE00, in UTF-16, so
  // converting unit by unit would break it.
  const fs::path base = outer.path() / L"Zo\u00eb \u4e2d \U0001F600";
  fs::create_directory(base);
  const TempVariables vars(text(base).c_str(), nullptr);
  fs::path removed;
  {
    const trov::TempDir dir = trov::TempDir::create("home-");
    removed = dir.path();
    EXPECT_EQ(dir.path().parent_path(), base);
    EXPECT_EQ(trov::path_from_text(text(dir.path())), dir.path()) << "the path's text names the path";
    trov::write_file(dir.path() / L"\u00e9t\u00e9.txt", "x");
  }
  EXPECT_FALSE(fs::exists(removed));
  // base itself must survive, with nothing left in it: only the directory created below it is
  // removed.
  EXPECT_TRUE(fs::is_empty(base));
}

TEST(TempDirWindows, ErrorsNameTheDirectoryTriedAndWhereItCameFrom) {
  const trov::TempDir outer = trov::TempDir::create();
  // The table below keeps pointers into this string, so it must outlive the loop and stay
  // unchanged.
  const std::string missing = text(outer.path()) + "\\missing\\deeper";
  const struct {
    const char* label;
    const char* tmp;
    const char* temp;
    std::string source;
  } cases[] = {
      {"TMP", missing.c_str(), nullptr, " (from TMP)"},
      {"TEMP when TMP is unset", nullptr, missing.c_str(), " (from TEMP)"},
  };
  for (const auto& c : cases) {
    const TempVariables vars(c.tmp, c.temp);
    try {
      static_cast<void>(trov::TempDir::create());
      // Reached only when create() returns. An exception of another type is not caught here and
      // fails the test by itself.
      ADD_FAILURE() << c.label << ": created";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << c.label;
      EXPECT_THAT(e.what(), StartsWith("cannot create a temporary directory in " + missing + c.source + ": ")) << c.label;
      // Windows error 3 is "path not found", given when a parent is missing. Error 2, "file not
      // found", maps to the same std::errc value, so the check on code() alone could not tell them
      // apart.
      EXPECT_THAT(e.what(), HasSubstr("(os error 3)")) << c.label;
    }
  }
}

TEST(TempDirWindows, RemovesReadOnlyEntries) {
  fs::path removed;
  {
    const trov::TempDir dir = trov::TempDir::create();
    removed = dir.path();
    fs::create_directories(dir.path() / "a" / "b");
    for (const fs::path& p : {dir.path() / "ro.txt", dir.path() / "a" / "b" / "ro.txt"}) {
      trov::write_file(p, "x");
      // Set after the write, because a read-only file can no longer be opened for writing. One
      // file sits at the top and one two levels down, so clearing the attribute only at the top is
      // not enough.
      ASSERT_NE(::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY), 0);
    }
    // Windows also refuses to remove a directory that carries this attribute, so directories need
    // the same treatment as files.
    ASSERT_NE(::SetFileAttributesW((dir.path() / "a").c_str(), FILE_ATTRIBUTE_READONLY), 0);
    // A control: if a plain delete worked, the removal below would pass without ever handling the
    // attribute.
    ASSERT_EQ(::DeleteFileW((dir.path() / "ro.txt").c_str()), 0) << "a plain delete takes read-only files here";
  }
  EXPECT_FALSE(fs::exists(removed));
}

TEST(TempDirWindows, RemovesTreesDeeperThanThePathLimit) {
  fs::path removed;
  {
    const trov::TempDir dir = trov::TempDir::create();
    removed = dir.path();
    std::wstring deep = L"\\\\?\\" + dir.path().native();
    for (int i = 0; i < 30; ++i) {
      deep += L"\\a-directory-with-a-long-name";
      // CreateDirectoryW makes only the last component, so the tree is built one level at a time.
      ASSERT_NE(::CreateDirectoryW(deep.c_str(), nullptr), 0);
    }
    // Each turn adds 29 characters, a backslash and a 28-character name, so 30 turns add 870. That
    // alone exceeds 3 * 260 = 780, however short the base path is.
    ASSERT_GT(deep.size(), std::size_t{MAX_PATH} * 3);
    // Share mode 0 keeps others from deleting the file while this handle is open, so it has to be
    // closed before dir goes out of scope.
    const HANDLE file = ::CreateFileW((deep + L"\\f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ::CloseHandle(file);
  }
  EXPECT_FALSE(fs::exists(removed));
}

bool make_junction(const fs::path& link, const fs::path& target) {
  return windows_links::make_junction(link.native(), target.native());
}

bool is_link(const fs::path& p) { return windows_links::is_link(p.native()); }

TEST(TempDirWindows, NeverFollowsAJunctionOrLinkOut) {
  const trov::TempDir outside = trov::TempDir::create();
  trov::write_file(outside.path() / "keep.txt", "precious");
  fs::create_directory(outside.path() / "sub");
  trov::write_file(outside.path() / "sub" / "keep2.txt", "also precious");
  fs::path removed;
  bool made = false;
  {
    const trov::TempDir dir = trov::TempDir::create();
    removed = dir.path();
    fs::create_directories(dir.path() / "a" / "b");
    made = make_junction(dir.path() / "junction", outside.path());
    // The call stands left of && so that it runs even if the first junction failed; the other way
    // round it would be skipped.
    made = make_junction(dir.path() / "a" / "nested-junction", outside.path() / "sub") && made;
    // Symbolic links need a privilege or developer mode; junctions do not.
    const auto link_flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    // A refused link leaves made as it was, since the junctions still carry the test. A call that
    // claims success without leaving a link clears made, and the test is skipped.
    if (::CreateSymbolicLinkW((dir.path() / "dir-link").c_str(), outside.path().c_str(),
                              SYMBOLIC_LINK_FLAG_DIRECTORY | link_flags) != 0) {
      made = is_link(dir.path() / "dir-link") && made;
    }
    if (::CreateSymbolicLinkW((dir.path() / "file-link").c_str(), (outside.path() / "keep.txt").c_str(), link_flags) !=
        0) {
      made = is_link(dir.path() / "file-link") && made;
    }
    // Has to be asked inside the scope, while dir and its entries still exist.
    made = made && is_link(dir.path() / "junction");
  }
  // Decided only after the scope has closed, so the directory is removed on either path. Without
  // real links, the survival of the outside files would prove nothing.
  if (!made) {
    GTEST_SKIP() << "this system makes no junction (Wine 8 refuses FSCTL_SET_REPARSE_POINT and its "
                    "CreateSymbolicLinkW makes nothing), so no link can be put in the way";
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(removed)));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside.path() / "sub" / "keep2.txt"));
}

}  // namespace
}  // namespace temp_dir_windows_test
