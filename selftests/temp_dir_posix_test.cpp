// The private temporary directory on POSIX systems: where it is made and
// how creation fails, and its removal as an unprivileged user, under
// limits, at any depth.
#include "trov/temp_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#ifdef __linux__
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <ucontext.h>
#endif
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "os_text.hpp"
#include "platform.hpp"
#include "refused_calls.hpp"
#include "support.hpp"
#include "system.hpp"
#include "trov/env.hpp"
#include "trov/file.hpp"

namespace temp_dir_posix_test {
namespace {

namespace fs = std::filesystem;

// --- what creation picks and how it fails ---

using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Sets (or, for nullopt, removes) variables for one scope, then gives each
// back its earlier value.
class ScopedEnv {
 public:
  // Entries are applied in order, and each name's value is read just before it changes. A name
  // listed twice is therefore saved twice: with TMPDIR removed and then set to "x", the saved
  // entries are its original value and then nothing.
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [name, value] : vars) {
      saved_.emplace_back(name, trov::env_get(name));
      set(name, value);
    }
  }
  // A copy would hold the same saved values and put them back a second time, at a moment of its
  // own.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // Going backwards matters when a name is listed twice: the last value put back must be the one
    // saved first, the original. Forwards, a variable that only() removes and then sets would end
    // up removed.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      trov::env_set(name, *value);
    } else {
      trov::env_remove(name);
    }
  }
  Vars saved_;
};

// The four variables the base is picked from, all removed, then `vars`.
Vars only(Vars vars) {
  // The removals stand first because ScopedEnv applies entries in order, so a value in `vars` wins
  // over the removal of the same name. A variable the test machine happens to have set cannot
  // decide a case this way.
  Vars all = {{"TMPDIR", std::nullopt}, {"TMP", std::nullopt}, {"TEMP", std::nullopt}, {"TEMPDIR", std::nullopt}};
  all.insert(all.end(), vars.begin(), vars.end());
  return all;
}

TEST(TempDir, PicksTheFirstNonEmptyOfTheVariablesElseTmp) {
  // Made before any case changes the environment, so it lies in the usual temporary directory and
  // outlives the directories the cases make in its subdirectories.
  const trov::TempDir outer = trov::TempDir::create();
  for (const char* sub : {"a", "b", "c", "d"}) fs::create_directory(outer.path() / sub);
  const std::string a = (outer.path() / "a").string();
  const std::string b = (outer.path() / "b").string();
  const std::string c = (outer.path() / "c").string();
  const std::string d = (outer.path() / "d").string();
  const struct {
    const char* shows;
    Vars vars;
    fs::path base;
  } cases[] = {
      {"none set", only({}), "/tmp"},
      {"TMPDIR first", only({{"TMPDIR", a}, {"TMP", b}, {"TEMP", c}, {"TEMPDIR", d}}), a},
      {"TMP next", only({{"TMP", b}, {"TEMP", c}, {"TEMPDIR", d}}), b},
      {"TEMP next", only({{"TEMP", c}, {"TEMPDIR", d}}), c},
      {"TEMPDIR last", only({{"TEMPDIR", d}}), d},
      {"an empty variable counts as unset", only({{"TMPDIR", ""}, {"TMP", ""}, {"TEMP", c}}), c},
  };
  for (const auto& row : cases) {
    // Declared before `dir`, so the directory is removed first and the variables come back after
    // it. The next row then starts from the original environment.
    const ScopedEnv env(row.vars);
    const trov::TempDir dir = trov::TempDir::create();
    EXPECT_EQ(dir.path().parent_path(), row.base) << row.shows;
  }
}

// The message of creation's error, or a note that there was none.
std::string creation_error(const Vars& vars, std::string_view noun = "temporary directory") {
  const ScopedEnv env(vars);
  try {
    // `noun` is the wording the error message is expected to use for the thing being created. A
    // directory that does get made is removed again on return, so only its path is reported.
    const trov::TempDir dir = trov::TempDir::create("trov-", noun);
    return "no error; made " + dir.path().string();
  } catch (const std::system_error& e) {
    return e.what();
  }
}

TEST(TempDir, CreationErrorsNameTheDirectoryAndWhereItCameFrom) {
  const trov::TempDir outer = trov::TempDir::create();
  const fs::path file = outer.path() / "a-file";
  // A base that exists but is a regular file has to fail with ENOTDIR, unlike the missing base of
  // the other rows, which fails with ENOENT.
  trov::write_file(file, "not a directory");
  const std::string missing = (outer.path() / "missing").string();
  const std::string enoent = selftest::os_text(ENOENT);
  const struct {
    Vars vars;
    std::string message;
  } cases[] = {
      {only({{"TMPDIR", missing}}), "cannot create a temporary directory in " + missing + " (from TMPDIR): " + enoent},
      {only({{"TMPDIR", ""}, {"TMP", missing}}), "cannot create a temporary directory in " + missing + " (from TMP): " + enoent},
      {only({{"TEMP", missing}}), "cannot create a temporary directory in " + missing + " (from TEMP): " + enoent},
      {only({{"TEMPDIR", missing}}), "cannot create a temporary directory in " + missing + " (from TEMPDIR): " + enoent},
      {only({{"TMPDIR", file.string()}}),
       "cannot create a temporary directory in " + file.string() + " (from TMPDIR): " + selftest::os_text(ENOTDIR)},
  };
  for (const auto& row : cases) EXPECT_EQ(creation_error(row.vars), row.message);

  // A relative directory is named as the absolute one tried.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back below before `outer` is
  // removed and before other tests run. creation_error turns the expected system error into a
  // string, so that error does not skip the step back.
  fs::current_path(outer.path());
  EXPECT_EQ(creation_error(only({{"TMPDIR", "missing"}})),
            "cannot create a temporary directory in " + missing + " (from TMPDIR): " + enoent);
  fs::current_path(cwd);

  EXPECT_EQ(creation_error(only({{"TMPDIR", missing}}), "temporary home"),
            "cannot create a temporary home in " + missing + " (from TMPDIR): " + enoent);
}

TEST(TempDir, CreationErrorsKeepTheSystemsCode) {
  const ScopedEnv env(only({{"TMPDIR", "/nonexistent/trov-tmp"}}));
  try {
    static_cast<void>(trov::TempDir::create());
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

// --- scenarios in a child process: unprivileged, or under limits ---

// Runs `setup` then `scenario` in a forked child and returns what they
// reported: empty for success, else what went wrong (a child killed by a
// signal says so).
std::string in_child(const std::function<std::string()>& setup, const std::function<std::string()>& scenario) {
  // The pipe carries the report from child to parent. Scenarios return text instead of using
  // EXPECT because a failure recorded in the child changes only the child's copy of the test state
  // and would never reach the parent.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      report = setup();
      // The scenario runs only if the setup reported nothing, so it never runs with, say, root's
      // rights after failing to give them up.
      if (report.empty()) report = scenario();
    } catch (const std::exception& e) {
      report = std::string("threw: ") + e.what();
    }
    // write() may take only part of the text, so the loop goes on from `done` until all of it is
    // in the pipe or a write fails.
    for (std::size_t done = 0; done < report.size();) {
      const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  // Reading comes before waitpid: a child whose report is larger than the pipe holds would
  // otherwise block in write() while the parent waits for it to end. The loop ends at end of file,
  // which needs the parent's own write end closed first.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crashed child may have written nothing, and an empty report means success, so the signal has
  // to be added here.
  if (WIFSIGNALED(status)) report += "the child was killed by signal " + std::to_string(WTERMSIG(status));
  return report;
}

TEST(TempDir, IsExactlyOwnerRwxWhateverTheUmask) {
  // The masks from 0577 on take rights from the owner too. A plain mkdir with mode 0700 would give
  // 0200 under 0577 and 0000 under 0700, so creation cannot rely on the mode it passes to mkdir.
  for (const mode_t mask : {00, 022, 077, 0577, 0700, 0777}) {
    const std::string report = in_child(
        [mask] {
          ::umask(mask);
          return std::string();
        },
        [] {
          const trov::TempDir dir = trov::TempDir::create();
          struct stat st {};
          if (::stat(dir.path().c_str(), &st) != 0) return std::string("cannot stat the directory");
          // The mask keeps the set-id and sticky bits as well, so one of those being set also
          // counts as a wrong mode. The report gives the octal digits one by one: 0755 reads "mode
          // 755".
          const unsigned mode = st.st_mode & 07777U;
          return mode == 0700U ? std::string() : "mode " + std::to_string(mode >> 6U) + std::to_string((mode >> 3U) & 7U) +
                                                     std::to_string(mode & 7U);
        });
    EXPECT_EQ(report, "") << "umask " << std::oct << mask;
  }
}

// A kept home's kit beside it is made, empty and the owner's alone, as the
// home is, whatever the umask.
TEST(TempDir, AKeptHomesKitIsMadeForItsOwnerAlone) {
  for (const mode_t mask : {00, 022, 077}) {
    const mode_t old = ::umask(mask);
    fs::path home;
    fs::path kit;
    {
      trov::TempDir dir = trov::TempDir::create();
      home = dir.path();
      kit = dir.keep();
    }
    ::umask(old);
    ASSERT_FALSE(kit.empty()) << "umask " << std::oct << mask;
    EXPECT_EQ(kit.string(), home.string() + ".kit");
    struct stat st {};
    ASSERT_EQ(::stat(kit.c_str(), &st), 0) << kit;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777U, 0700U) << "umask " << std::oct << mask;
    EXPECT_TRUE(fs::is_empty(kit));
    EXPECT_TRUE(fs::is_directory(home)) << "a kept home stays";
    fs::remove_all(kit);
    fs::remove_all(home);
  }
}

// A directory the unprivileged user of in_child may write in: given to nobody
// when this test runs as root.
trov::TempDir unprivileged_base() {
  // The object stays with the parent process, which removes the directory after the child has
  // ended; only the directory's owner changes.
  trov::TempDir base = trov::TempDir::create();
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("nobody");  // NOLINT(concurrency-mt-unsafe)
    if (pw == nullptr || ::chown(base.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      ADD_FAILURE() << "cannot give " << base.path() << " to nobody";
    }
  }
  return base;
}

// Setup: make TMPDIR `base` and drop to nobody when running as root, which
// ignores permissions.
std::function<std::string()> unprivileged_in(const fs::path& base) {
  // The path is captured by copy because the returned function runs later, in the child, after
  // this call's reference may have ended.
  return [base] {
    trov::env_set("TMPDIR", base.string());
    if (::geteuid() != 0) return std::string();
    const passwd* pw = ::getpwnam("nobody");  // NOLINT(concurrency-mt-unsafe)
    // The order is needed: setgroups and setgid take root's rights, which setuid gives up for
    // good, so the user changes last. Clearing the supplementary groups keeps root's group rights
    // from leaking into the scenario.
    if (pw == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
      return std::string("cannot become nobody");
    }
    return std::string();
  };
}

// Creates a home, lets `tool` do its worst in it, releases it; reports
// whether the home is gone.
std::string home_is_removed_after(const std::function<void(const fs::path&)>& tool) {
  // Kept outside the block because the end of the block destroys the TempDir, which is the removal
  // under test, and the path is still needed to look for what remains.
  fs::path home;
  {
    const trov::TempDir dir = trov::TempDir::create();
    home = dir.path();
    tool(home);
  }
  struct stat st {};
  // lstat does not follow links, so even a dangling link in the home's place would count as left
  // behind.
  if (::lstat(home.c_str(), &st) == 0) return "the home " + home.string() + " was left behind";
  return {};
}

void make_file(const fs::path& path) { trov::write_file(path, "x"); }

void chmod_or_throw(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

TEST(TempDirRemoval, RestoresItsOwnersRightsOnTheWay) {
  const struct {
    const char* shows;
    std::function<void(const fs::path&)> tool;
  } cases[] = {
      {"a read-only directory holding files",
       [](const fs::path& home) {
         fs::create_directories(home / "ro" / "sub");
         make_file(home / "ro" / "f");
         make_file(home / "ro" / "sub" / "g");
         // Without write permission on "ro" its owner cannot unlink "f" or "sub", even though both
         // belong to the same user; removal has to give the right back first.
         chmod_or_throw(home / "ro", 0500);
       }},
      {"an inaccessible directory inside a read-only one",
       [](const fs::path& home) {
         fs::create_directories(home / "ro" / "locked");
         make_file(home / "ro" / "locked" / "f");
         chmod_or_throw(home / "ro" / "locked", 0);
         chmod_or_throw(home / "ro", 0500);
       }},
      {"every level of a chain inaccessible",
       [](const fs::path& home) {
         fs::path p = home;
         std::vector<fs::path> chain;
         // `p /= "d"` extends p and yields it, so the chain collects a copy at each step: home/d,
         // home/d/d and so on down to 20 levels, with p ending as the deepest.
         for (int i = 0; i < 20; ++i) chain.push_back(p /= "d");
         fs::create_directories(p);
         make_file(p / "f");
         // The deepest directory goes first. Once a parent has mode 0, an unprivileged user can no
         // longer reach anything below it by path, and the next chmod would fail.
         for (auto it = chain.rbegin(); it != chain.rend(); ++it) chmod_or_throw(*it, 0);
       }},
      {"the home made read-only",
       [](const fs::path& home) {
         fs::create_directory(home / "sub");
         make_file(home / "f");
         make_file(home / "sub" / "g");
         chmod_or_throw(home, 0500);
       }},
      {"the home made inaccessible",
       [](const fs::path& home) {
         fs::create_directory(home / "sub");
         make_file(home / "sub" / "g");
         // "sub" is locked before the home, because its path can no longer be resolved once the
         // home itself has mode 0.
         chmod_or_throw(home / "sub", 0);
         chmod_or_throw(home, 0);
       }},
  };
  for (const auto& row : cases) {
    const trov::TempDir base = unprivileged_base();
    // The fork gives the child a copy of this test's memory, so capturing `row` by reference works
    // there. The parent then looks at the base itself, which also catches anything left beside the
    // home.
    EXPECT_EQ(in_child(unprivileged_in(base.path()), [&] { return home_is_removed_after(row.tool); }), "") << row.shows;
    EXPECT_TRUE(fs::is_empty(base.path())) << row.shows;
  }
}

TEST(TempDirRemoval, NeverChangesRightsThroughALink) {
  const trov::TempDir base = unprivileged_base();
  const std::string report = in_child(unprivileged_in(base.path()), [&]() -> std::string {
    const fs::path outside = base.path() / "outside";
    fs::create_directory(outside);
    make_file(outside / "keep");
    // The same user owns this directory, so a chmod that followed a link to it would succeed and
    // show as a changed mode. Mode 0500 is also what removal would want to widen if it took the
    // directory for part of the home.
    chmod_or_throw(outside, 0500);
    std::string problem = home_is_removed_after([&](const fs::path& home) {
      fs::create_directory_symlink(outside, home / "link");
      fs::create_directory(home / "ro");
      // This second link sits in a directory whose rights must be restored before it can be
      // emptied, so removal has to change modes right beside a link it must not follow.
      fs::create_directory_symlink(outside, home / "ro" / "link");
      chmod_or_throw(home / "ro", 0500);
    });
    struct stat st {};
    if (::stat(outside.c_str(), &st) != 0 || (st.st_mode & 07777) != 0500) problem += " the link's target changed mode";
    if (!fs::exists(outside / "keep")) problem += " the link's target lost a file";
    // Write permission comes back only after the checks, so that remove_all can delete "keep" and
    // leave the base empty for the parent's last check.
    chmod_or_throw(outside, 0700);
    fs::remove_all(outside);
    return problem;
  });
  EXPECT_EQ(report, "");
  EXPECT_TRUE(fs::is_empty(base.path()));
}

TEST(TempDirRemoval, AHomeThatCannotBeRemovedIsLeftSilently) {
  // Its parent is made read-only: the contents go, the home stays, and
  // nothing is said.
  const trov::TempDir base = unprivileged_base();
  const std::string report = in_child(unprivileged_in(base.path()), [&]() -> std::string {
    int err[2];
    // Non-blocking because the child still holds a write end when it reads: with nothing written,
    // a blocking read would wait forever instead of failing at once.
    if (::pipe(err) != 0 || ::fcntl(err[0], F_SETFL, O_NONBLOCK) != 0) return "pipe failed";
    const int saved_stderr = ::dup(2);
    fs::path home;
    {
      const trov::TempDir dir = trov::TempDir::create();
      home = dir.path();
      fs::create_directory(home / "sub");
      make_file(home / "sub" / "f");
      // Removing a directory needs write permission on its parent, so this makes the last step
      // fail while the home's own contents can still go. Stderr is redirected only after it, so
      // the pipe catches just what the release says.
      chmod_or_throw(base.path(), 0500);
      ::dup2(err[1], 2);
    }
    ::dup2(saved_stderr, 2);
    // Gives the right back so that the home left here can be removed along with the base.
    chmod_or_throw(base.path(), 0700);
    std::string said(4096, '\0');
    const ssize_t n = ::read(err[0], said.data(), said.size());
    std::string problem;
    if (n > 0) problem += "it wrote to stderr: " + said.substr(0, static_cast<std::size_t>(n));
    // A home that is gone means the failure was never provoked, and the silence would prove
    // nothing.
    if (!fs::is_directory(home)) problem += " the home is gone, so nothing failed";
    if (fs::is_directory(home) && !fs::is_empty(home)) problem += " its contents were left";
    return problem;
  });
  EXPECT_EQ(report, "");
}

// Makes a chain of `depth` directories below `home` the way a tool would:
// relative to the last one, so no path grows with it.
void make_chain(const fs::path& home, int depth) {
  // At most two descriptors are open at a time, the current level and the next, so this also works
  // under the low limit of the descriptor test. The names alone of 19,000 levels would make a path
  // of 38,000 bytes, far above Linux's limit of 4,096.
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < depth; ++i) {
    if (::mkdirat(fd, "d", 0700) != 0) break;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "making a chain below " + home.string());
  const int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (file >= 0) ::close(file);
  ::close(fd);
}

std::string no_setup() { return {}; }

TEST(TempDirRemoval, HoldsAFewDescriptorsAtAnyDepth) {
  // Eight descriptors beyond those already open, for a chain of 1,100.
  const std::string report = in_child(
      [] {
        const rlim_t limit = support::open_handles() + 8;
        const rlimit nofile{limit, limit};
        return ::setrlimit(RLIMIT_NOFILE, &nofile) == 0 ? std::string() : std::string("cannot set RLIMIT_NOFILE");
      },
      [] {
        const std::size_t before = support::open_handles();
        std::string problem = home_is_removed_after([](const fs::path& home) { make_chain(home, 1100); });
        if (support::open_handles() != before) problem += " descriptors were left open";
        return problem;
      });
  EXPECT_EQ(report, "");
}

TEST(TempDirRemoval, NeedsLittleStackAtAnyDepth) {
  // 19,000 levels released on a thread with a 256 KiB stack.
  const std::string report = in_child(no_setup, [] {
    // The optional lets the other thread choose the moment of release through reset(). The path is
    // copied out next, because reset() destroys the object that holds it.
    std::optional<trov::TempDir> dir = trov::TempDir::create();
    const fs::path home = dir->path();
    make_chain(home, 19000);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 KiB is 262,144 bytes, under 14 bytes for each of the 19,000 levels, so a removal that
    // called itself once per level would overflow. The signal from that kills only the child, and
    // in_child reports it.
    pthread_attr_setstacksize(&attr, std::size_t{256} << 10U);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attr,
        [](void* owner) -> void* {
          static_cast<std::optional<trov::TempDir>*>(owner)->reset();
          return nullptr;
        },
        &dir);
    pthread_attr_destroy(&attr);
    if (started != 0) return std::string("cannot start a thread");
    pthread_join(thread, nullptr);
    struct stat st {};
    return ::lstat(home.c_str(), &st) == 0 ? "the home " + home.string() + " was left behind" : std::string();
  });
  EXPECT_EQ(report, "");
}

// What a removal left of `home`, a line each, "." for the home itself: a
// directory with its mode, a file by its name alone.
std::vector<std::string> left_of(const fs::path& home) {
  std::vector<std::string> left;
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string(" (gone)");
    const unsigned m = st.st_mode & 07777U;
    return " " + std::to_string(m >> 9U) + std::to_string((m >> 6U) & 7U) + std::to_string((m >> 3U) & 7U) +
           std::to_string(m & 7U);
  };
  struct stat st {};
  if (::lstat(home.c_str(), &st) != 0) return left;
  left.push_back("." + mode(home));
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    const std::string name = e.path().lexically_relative(home).string();
    left.push_back(e.is_directory() && !e.is_symlink() ? name + mode(e.path()) : name);
  }
  std::sort(left.begin(), left.end());
  return left;
}

// What a tool leaves: a file, and a directory holding one, both made
// read-only, as the home is.
void read_only_tree(const fs::path& home) {
  fs::create_directories(home / "sub");
  make_file(home / "f");
  make_file(home / "sub" / "g");
  chmod_or_throw(home / "sub", 0555);
  chmod_or_throw(home, 0555);
}

// Removes `home` as the library does at the end of a run; reports the
// error it gave ("none" when it gave none) and the descriptors it left open.
std::string removal_of(const fs::path& home) {
  const std::size_t before = support::open_handles();
  const std::error_code error = trov::platform::remove_tree(home);
  std::string report = error ? error.message() : "none";
  if (support::open_handles() != before) report += "; descriptors were left open";
  return report;
}

// With the standard streams closed the first directory opened is
// descriptor 0, which is as good as any other.
TEST(TempDirRemoval, WorksWithTheStandardStreamsClosed) {
  const trov::TempDir base = trov::TempDir::create();
  const fs::path home = base.path() / "home";
  const std::string report = in_child(no_setup, [&home] {
    read_only_tree(home);
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    return removal_of(home);
  });
  EXPECT_EQ(report, "none");
  EXPECT_EQ(left_of(home), std::vector<std::string>());
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
using refused_calls::Refusal;

// Homes whose last entry to go is an empty directory: in the home, or in
// a directory of it.
void empty_directory_tree(const fs::path& home) {
  fs::create_directories(home / "empty");
  chmod_or_throw(home, 0700);
}

void nested_empty_directory_tree(const fs::path& home) {
  fs::create_directories(home / "sub" / "empty");
  chmod_or_throw(home, 0700);
}

// The conditions on a call's arguments that pick out one use of it.
constexpr std::uint32_t kAll = 0xFFFFFFFFU;
// A descriptor, not AT_FDCWD: a name inside a directory the removal opened.
const refused_calls::Condition kInAnOpenDirectory{0, 0x80000000U, 0};
const refused_calls::Condition kAtCwd{0, kAll, static_cast<std::uint32_t>(AT_FDCWD)};

// Installs the filter in a child of in_child: nothing, or why it cannot.
std::string refusing(const std::vector<Refusal>& refused) {
  if (refused_calls::refuse(refused)) return {};
  return "skip: needs a seccomp filter (Linux, not under qemu-user): " + selftest::os_text(errno);
}

// Calls a filter traps, and the stand-ins of its SIGSYS handler for them:
// getdents64, and one other, whose stand-in, given the call's arguments,
// answers its result (a negated errno for a failure), counting the calls.
long (*standing_for)(const long* args) = nullptr;
int trapped = 0;

#ifdef SYS_getdents
// A trapped getdents64 answers as a file system that gives no entry types
// (DT_UNKNOWN), from the older getdents, which the filter lets through.
long untyped_getdents(int fd, char* out, std::size_t count) {
  // The older record: the entry's type is its last byte.
  struct Old {
    unsigned long d_ino;
    unsigned long d_off;
    unsigned short d_reclen;
    char d_name[1];
  };
  // The newer one, as the kernel lays it out.
  struct New {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
  };
  // Each new record is at most twice as long as its old one.
  static char in[16384];
  const long n = ::syscall(SYS_getdents, fd, in, std::min(count / 2, sizeof in));
  if (n < 0) return -errno;
  std::size_t used = 0;
  for (long at = 0; at < n;) {
    const auto* old = reinterpret_cast<const Old*>(in + at);
    const std::size_t length = std::strlen(old->d_name);
    const std::size_t size = (offsetof(New, d_name) + length + 1 + 7) & ~std::size_t{7};
    auto* entry = reinterpret_cast<New*>(out + used);
    entry->d_ino = old->d_ino;
    entry->d_off = static_cast<std::int64_t>(old->d_off);
    entry->d_reclen = static_cast<unsigned short>(size);
    entry->d_type = DT_UNKNOWN;
    std::memcpy(entry->d_name, old->d_name, length + 1);
    used += size;
    at += old->d_reclen;
  }
  return static_cast<long>(used);
}
#endif

void stand_in(int, siginfo_t* info, void* context) {
  const int saved = errno;
  auto* uc = static_cast<ucontext_t*>(context);
#ifdef __x86_64__
  auto& result = uc->uc_mcontext.gregs[REG_RAX];
  const long args[] = {uc->uc_mcontext.gregs[REG_RDI], uc->uc_mcontext.gregs[REG_RSI], uc->uc_mcontext.gregs[REG_RDX],
                       uc->uc_mcontext.gregs[REG_R10]};
#else
  auto& result = uc->uc_mcontext.regs[0];
  const long args[] = {static_cast<long>(uc->uc_mcontext.regs[0]), static_cast<long>(uc->uc_mcontext.regs[1]),
                       static_cast<long>(uc->uc_mcontext.regs[2]), static_cast<long>(uc->uc_mcontext.regs[3])};
#endif
#ifdef SYS_getdents
  if (info->si_syscall == SYS_getdents64) {
    result = untyped_getdents(static_cast<int>(args[0]), reinterpret_cast<char*>(args[1]), static_cast<std::size_t>(args[2]));
    errno = saved;
    return;
  }
#endif
  static_cast<void>(info);
  ++trapped;
  result = standing_for != nullptr ? standing_for(args) : -ENOSYS;
  errno = saved;
}

// Catches the filter's traps; nothing, or why it cannot.
std::string standing_in() {
  struct sigaction sa {};
  sa.sa_sigaction = stand_in;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  return ::sigaction(SIGSYS, &sa, nullptr) == 0 ? std::string() : "cannot catch SIGSYS";
}

std::vector<Refusal> fstat_of_a_descriptor(unsigned error) {
  std::vector<Refusal> refusals = {
      {SYS_newfstatat, error, {{3, AT_EMPTY_PATH, AT_EMPTY_PATH}}},
#ifdef SYS_statx
      {SYS_statx, error, {{2, AT_EMPTY_PATH, AT_EMPTY_PATH}}},
#endif
  };
#ifdef SYS_fstat
  refusals.push_back({SYS_fstat, error});
#endif
  return refusals;
}

std::vector<Refusal> rmdir_of_the_home(unsigned error) {
  std::vector<Refusal> refusals = {{SYS_unlinkat, error, {kAtCwd, {2, kAll, AT_REMOVEDIR}}}};
#ifdef SYS_rmdir
  refusals.push_back({SYS_rmdir, error});
#endif
  return refusals;
}

std::vector<Refusal> unlink_says_gone() {
  std::vector<Refusal> refusals = rmdir_of_the_home(EACCES);
  refusals.push_back({SYS_unlinkat, ENOENT, {kInAnOpenDirectory, {2, kAll, 0}}});
  return refusals;
}

// A removal that a refused call stops says why the home stays, with the
// number of the first call that failed; what it could not remove keeps its
// modes, plus the rights its owner needed to try; and it leaves no
// descriptor open. As nobody when root, which ignores permissions, where
// a permission must hold.
TEST(TempDirRemoval, AFailedCallIsTheReasonTheHomeStays) {
  const struct {
    const char* shows;
    std::vector<Refusal> refused;
    int error;
    std::vector<std::string> left;
    bool unprivileged = false;
    // Where readdir gives no types, when it differs: a directory is then
    // unlinked first, as any entry, and that refusal ends its removal.
    std::optional<std::pair<int, std::vector<std::string>>> untyped = std::nullopt;
    void (*tree)(const fs::path&) = read_only_tree;
  } cases[] = {
      {"nothing", {}, 0, {}},
      // The only entry an empty directory, so the last call before the
      // home's removal is the one that removed it.
      {"nothing, the home holding an empty directory", {}, 0, {}, false, std::nullopt, empty_directory_tree},
      {"removing the home itself, holding an empty directory", rmdir_of_the_home(EACCES), EACCES, {". 0700"}, false,
       std::nullopt, empty_directory_tree},
      {"removing the home itself, holding one in a directory", rmdir_of_the_home(EACCES), EACCES, {". 0700"}, false,
       std::nullopt, nested_empty_directory_tree},
      {"fstat of an opened directory", fstat_of_a_descriptor(EPERM), EPERM, {". 0755", "f", "sub 0555", "sub/g"}},
      {"opening a directory", {{SYS_openat, EPERM, {{2, O_DIRECTORY, O_DIRECTORY}}}}, EPERM,
       {". 0755", "f", "sub 0555", "sub/g"}},
      {"listing a directory", {{SYS_getdents64, EPERM}}, EPERM, {". 0755", "f", "sub 0555", "sub/g"}},
      {"unlinking a file, EACCES", {{SYS_unlinkat, EACCES, {kInAnOpenDirectory, {2, kAll, 0}}}}, EACCES,
       {". 0755", "f", "sub 0755", "sub/g"}, false, {{EACCES, {". 0755", "f", "sub 0555", "sub/g"}}}},
      // EPERM is what unlink says of a directory on some systems: the
      // entry is looked at, found no directory, and so it stays.
      {"unlinking a file, EPERM", {{SYS_unlinkat, EPERM, {kInAnOpenDirectory, {2, kAll, 0}}}}, EPERM,
       {". 0755", "f", "sub 0755", "sub/g"}},
      {"removing a directory inside", {{SYS_unlinkat, EACCES, {kInAnOpenDirectory, {2, kAll, AT_REMOVEDIR}}}}, EACCES,
       {". 0755", "sub 0555", "sub/g"}},
      {"removing the home itself", rmdir_of_the_home(EACCES), EACCES, {". 0755"}},
      {"looking at an entry", {{SYS_newfstatat, EACCES, {kInAnOpenDirectory, {3, kAll, AT_SYMLINK_NOFOLLOW}}}}, EACCES,
       {". 0755", "sub 0555", "sub/g"}},
      {"giving the owner its rights back", {{SYS_fchmodat, EPERM}}, EACCES, {". 0555", "f", "sub 0555", "sub/g"}, true},
      // A file said to be gone that stays (another process made it again):
      // the first failure is then the directory it keeps, the home's only
      // the next.
      {"unlinking a file says it is gone, and removing the home is refused", unlink_says_gone(), ENOTEMPTY,
       {". 0755", "f", "sub 0755", "sub/g"}, false, {{EACCES, {". 0755", "f", "sub 0555", "sub/g"}}}},
  };
  // Each where readdir gives the entries' types, and where it does not.
#ifdef SYS_getdents
  const std::vector<bool> typed = {true, false};
#else
  const std::vector<bool> typed = {true};
#endif
  for (const bool types : typed) {
    for (const auto& row : cases) {
      const std::string shows = std::string(row.shows) + (types ? "" : ", with no entry types");
      const trov::TempDir base = row.unprivileged ? unprivileged_base() : trov::TempDir::create();
      const fs::path home = base.path() / "home";
      const std::string report = in_child(row.unprivileged ? unprivileged_in(base.path()) : no_setup, [&]() -> std::string {
        row.tree(home);
        std::vector<Refusal> refused = row.refused;
#ifdef SYS_getdents
        if (!types) refused.push_back({SYS_getdents64, 0, {}, true});
#endif
        if (std::string why = standing_in(); !why.empty()) return why;
        if (std::string why = refusing(refused); !why.empty()) return why;
        return removal_of(home);
      });
      if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
      const auto& [error, left] = !types && row.untyped ? *row.untyped : std::pair(row.error, row.left);
      EXPECT_EQ(report, error == 0 ? "none" : selftest::os_text(error)) << shows;
      EXPECT_EQ(left_of(home), left) << shows;
    }
  }
  if (typed.size() == 1) GTEST_SKIP() << "where readdir gives no entry types needs getdents to stand in (x86_64)";
}
#endif

// A file system mounted below a home, at its top or deeper, is not the
// home's: removal leaves it whole, removes everything else, and says why
// the home stays.
TEST(TempDirRemoval, StopsAtAFileSystemMountedBelowTheHome) {
#ifndef __linux__
  GTEST_SKIP() << "needs a private mount namespace, which only Linux has";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file system in a mount namespace of its own";
  for (const char* const below : {"mnt", "a/b/mnt"}) {
    const trov::TempDir base = trov::TempDir::create();
    const std::string report = in_child(
        [&base] {
          // The namespace is the child's own and goes with it. A setup that cannot be had returns
          // text starting with "skip: ", which in_child passes on like any report and the parent
          // turns into a skipped test.
          if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: no mount namespace");
          // Private first, so that nothing mounted here reaches the real system.
          if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("skip: / stays shared");
          trov::env_set("TMPDIR", base.path().string());
          return std::string();
        },
        [below]() -> std::string {
          const fs::path mount_point = below;
          // Outlives both the scope and the home. Inside the block `dir` is declared after `scope`
          // and so is destroyed first, which means the home is released while the janitor's scope
          // is still active.
          trov::TempDirJanitor janitor;
          fs::path home;
          {
            const trov::TempDirJanitor::Scope scope(janitor);
            const trov::TempDir dir = trov::TempDir::create();
            home = dir.path();
            fs::create_directories(home / mount_point);
            if (::mount("tmpfs", (home / mount_point).c_str(), "tmpfs", 0, "size=1m") != 0) {
              return "skip: cannot mount a tmpfs: " + selftest::os_text(errno);
            }
            // Files named "kept" lie on the mounted file system and must survive; those named
            // "gone" belong to the home and must not.
            fs::create_directory(home / mount_point / "sub");
            make_file(home / mount_point / "sub" / "kept");
            make_file(home / mount_point / "kept");
            make_file(home / "gone");
            fs::create_directory(home / "gone-dir");
            make_file(home / "gone-dir" / "f");
          }
          std::string problem;
          const std::vector<std::string> said = janitor.finish();
          const std::string expected = "warning: the temporary directory " + home.string() +
                                       " is left behind: it could not be removed: " + selftest::os_text(EXDEV);
          // The whole list is compared, so a second warning fails the test as surely as a missing
          // or differently worded one.
          if (said != std::vector<std::string>{expected}) {
            problem += "said:";
            for (const std::string& line : said) problem += " [" + line + "]";
            problem += ", not [" + expected + "];";
          }
          // Checked before the unmount, which takes the tmpfs and its files out of view.
          if (!fs::exists(home / mount_point / "kept") || !fs::exists(home / mount_point / "sub" / "kept")) {
            problem += " removing the home emptied the file system mounted at " + mount_point.string() + ";";
          }
          if (fs::exists(home / "gone") || fs::exists(home / "gone-dir")) problem += " the home's own files were left;";
          ::umount2((home / mount_point).c_str(), MNT_DETACH);
          // With the mount detached, the mount point is an ordinary empty directory again and the
          // home can be removed completely.
          trov::remove_tree(home);
          return problem;
        });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report;
    EXPECT_EQ(report, "") << below;
  }
#endif
}

// --- the marks that say a run's homes are in use ---

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A run that dies with several homes at once (a program of the library's
// making them on several threads) had each recorded in its mark before it
// was made: the next run's sweep removes every one of them, and nothing else.
TEST(TempDirJanitor, ASweepRemovesEveryHomeADeadRunHad) {
  const trov::TempDir base = trov::TempDir::create();
  const ScopedEnv env(only({{"TMPDIR", base.path().string()}}));
  // It shares the prefix of the homes but no run recorded it, so a sweep that went by name alone
  // would delete it and fail the last check.
  fs::create_directory(base.path() / "auto-pick-unrelated");
  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    // Ends as a killed run does: its descriptors go, its directories stay.
    trov::TempDirJanitor janitor;
    const trov::TempDirJanitor::Scope scope(janitor);
    std::vector<trov::TempDir> homes;
    for (int i = 0; i < 3; ++i) homes.push_back(trov::TempDir::create("auto-pick-"));
    ::_exit(0);
  }
  int status = 0;
  // The sweep may only be tried once the run has really ended; the wait makes sure of that, and
  // that its homes were all made.
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Three homes, one entry for the marks and the unrelated directory make five. Without this
  // check, a run that left nothing behind would let the sweep pass untested.
  ASSERT_EQ(names_in(base.path()).size(), 5U) << "three homes, the marks and the unrelated directory";
  trov::TempDirJanitor janitor;
  {
    const trov::TempDirJanitor::Scope scope(janitor);
    const trov::TempDir home = trov::TempDir::create("auto-pick-");
    // What remains is the new home, this run's own marks and the unrelated directory. The dead
    // run's three homes and its marks are gone while the new home is still in use.
    EXPECT_EQ(names_in(base.path()).size(), 3U) << "the dead run's homes stayed";
  }
  EXPECT_EQ(janitor.finish(), std::vector<std::string>());
  // The new home went at the end of the block, and this run's marks are gone too once finish() has
  // returned.
  EXPECT_EQ(names_in(base.path()), std::set<std::string>{"auto-pick-unrelated"});
}

// --- what a sweep takes, and the marks it reads ---

namespace platform = trov::platform;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void append_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
  if (!out.flush()) throw std::system_error(EIO, std::generic_category(), "appending to " + path.string());
}

// A sweep's findings: the directories it could not remove, and its
// descriptors left open.
std::string sweep(const fs::path& base, const std::string& prefix) {
  std::string said;
  const std::size_t before = support::open_handles();
  platform::sweep_abandoned(base, prefix, [&said](const fs::path& path, const std::error_code& error) {
    said += "cannot remove " + path.string() + ": " + error.message() + "; ";
  });
  if (support::open_handles() != before) said += "descriptors were left open";
  return said;
}

// A run that made one home under `base` and ended as a killed one does:
// its mark, no longer held, and the home stay.
struct DeadRun {
  platform::RunMark mark;
  fs::path home;
};

DeadRun dead_run(const fs::path& base, const std::string& prefix) {
  DeadRun run{platform::make_run_mark(base, prefix), {}};
  if (run.mark.handle < 0) throw std::runtime_error("no mark could be made in " + base.string());
  run.home = platform::make_marked_dir(run.mark, base, prefix);
  if (const std::error_code error = platform::end_run_mark(run.mark, false)) throw std::system_error(error, "ending a mark");
  return run;
}

// The directory of this user's marks for `prefix` under `base`, by making
// a mark there and removing it, which leaves nothing.
fs::path marks_of(const fs::path& base, const std::string& prefix) {
  const platform::RunMark mark = platform::make_run_mark(base, prefix);
  static_cast<void>(platform::end_run_mark(mark, true));
  return mark.file.parent_path();
}

// A dead run's mark names directories of its stem, one a line: a sweep
// removes each that is there, this user's own directory, no link and not
// kept, then the mark. It takes no line that is not a whole name of the
// stem, no file that is not a mark (by its name or by what it says), no
// mark a live run holds; an unfinished mark goes, naming nothing.
TEST(TempDirSweep, TakesOnlyTheDirectoriesADeadRunsMarkNames) {
  const trov::TempDir base = trov::TempDir::create();
  const fs::path& b = base.path();
  const std::string prefix = "trov-sweep-";
  const auto [dead, home] = dead_run(b, prefix);
  make_file(home / "f");
  const fs::path marks = dead.file.parent_path();
  // What a mark says before its names.
  const std::string said = read_text(dead.file);
  ASSERT_TRUE(said.ends_with(home.filename().string() + "\n")) << said;
  const std::string mark_text = said.substr(0, said.size() - home.filename().string().size() - 1);
  const std::string stem = dead.stem;

  fs::create_directory(b / "outside");
  make_file(b / "outside" / "keep");
  const struct {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool swept;
  } named[] = {
      {stem + "second", [](const fs::path& p) { fs::create_directories(p / "sub"); }, true},
      {stem + "gone01", [](const fs::path&) {}, false},
      {stem + "kept01",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::create_directory(p.string() + ".kit");
       },
       false},
      {stem + "file01", [](const fs::path& p) { make_file(p); }, false},
      {stem + "link01", [&b](const fs::path& p) { fs::create_directory_symlink(b / "outside", p); }, false},
      {stem + "ab.def", [](const fs::path& p) { fs::create_directory(p); }, false},
      {stem + "abcdefg", [](const fs::path& p) { fs::create_directory(p); }, false},
      {stem + "abcde", [](const fs::path& p) { fs::create_directory(p); }, false},
      {prefix + "Other1-abcdef", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"unrelated", [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  std::string lines;
  for (const auto& n : named) {
    n.make(b / n.name);
    lines += n.name + "\n";
  }
  // What a write cut short left after the last whole line.
  fs::create_directory(b / (stem + "cutoff"));
  append_text(dead.file, lines + stem + "cutoff");

  // Files of the marks' directory that are no dead run's mark.
  const auto mark_file = [&](const std::string& name, const std::string& text, const std::string& names_home) {
    trov::write_file(marks / name, text + names_home + "\n");
    fs::create_directory(b / names_home);
  };
  mark_file(prefix + "Text01.lock", "not a mark\n", prefix + "Text01-abcdef");
  mark_file(prefix + "Bad.lock", mark_text, prefix + "Bad-abcdef");
  mark_file(prefix + "Bad001.mark", mark_text, prefix + "Bad001-abcdef");
  trov::write_file(marks / (prefix + "Part01.lock"), mark_text.substr(0, 10));
  platform::RunMark live = platform::make_run_mark(b, prefix);
  ASSERT_GE(live.handle, 0);
  const fs::path live_home = platform::make_marked_dir(live, b, prefix);

  std::set<std::string> stays = names_in(b);
  stays.erase(home.filename().string());
  stays.erase(stem + "second");
  std::set<std::string> marks_stay = names_in(marks);
  marks_stay.erase(dead.file.filename().string());
  marks_stay.erase(prefix + "Part01.lock");

  EXPECT_EQ(sweep(b, prefix), "");
  EXPECT_EQ(names_in(b), stays);
  EXPECT_EQ(names_in(marks), marks_stay);
  EXPECT_TRUE(fs::exists(b / "outside" / "keep"));
  fs::remove(live_home);
  EXPECT_EQ(platform::end_run_mark(live, true), std::error_code());
}

// A sweep reads a mark's first MiB and no more, however large a file of a
// mark's name has grown: the names there it takes, one past it it never
// sees.
TEST(TempDirSweep, ReadsTheFirstMebibyteOfAMark) {
  const trov::TempDir base = trov::TempDir::create();
  const fs::path& b = base.path();
  const std::string prefix = "trov-big-";
  const auto [dead, first] = dead_run(b, prefix);
  const std::string last_read = dead.stem + "last01";
  const std::string past = dead.stem + "past01";
  fs::create_directory(b / last_read);
  fs::create_directory(b / past);
  constexpr std::size_t kMebibyte = std::size_t{1} << 20U;
  const std::size_t size = fs::file_size(dead.file);
  // A long line that names nothing, then a name whose line ends the MiB,
  // then one just past it.
  const std::size_t filler = kMebibyte - size - (last_read.size() + 1) - 1;
  append_text(dead.file, std::string(filler, '#') + "\n" + last_read + "\n" + past + "\n");
  ASSERT_EQ(fs::file_size(dead.file), kMebibyte + past.size() + 1);

  EXPECT_EQ(sweep(b, prefix), "");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(b / last_read)) << "a name within the first MiB was not taken";
  EXPECT_TRUE(fs::exists(b / past)) << "a name past the first MiB was read";
}

// The directory of marks is this user's alone, whatever mode it was left
// with, and so is each mark in it.
TEST(TempDirJanitor, MakesTheMarksPrivateWhateverTheModeTheyWereLeftWith) {
  const mode_t old = ::umask(022);
  for (const mode_t mode : {0755, 0701, 0710, 0500}) {
    const trov::TempDir base = trov::TempDir::create();
    const std::string prefix = "trov-marks-";
    const fs::path marks = marks_of(base.path(), prefix);
    ASSERT_FALSE(fs::exists(marks));
    ASSERT_EQ(::mkdir(marks.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(marks.c_str(), mode), 0);
    const platform::RunMark mark = platform::make_run_mark(base.path(), prefix);
    EXPECT_GE(mark.handle, 0) << std::oct << mode;
    struct stat st {};
    EXPECT_EQ(::stat(marks.c_str(), &st) == 0 ? st.st_mode & 07777U : 0U, 0700U) << std::oct << mode;
    EXPECT_EQ(::stat(mark.file.c_str(), &st) == 0 ? st.st_mode & 07777U : 0U, 0600U) << std::oct << mode;
    EXPECT_EQ(platform::end_run_mark(mark, true), std::error_code());
    EXPECT_TRUE(fs::is_empty(base.path())) << std::oct << mode;
  }
  ::umask(old);
}

// With no mark to be had the janitor still makes homes, unmarked, and uses
// no descriptor it does not own: not 0, which a mark that was never made
// must not stand for.
TEST(TempDirJanitor, WithoutAMarkWritesToNoDescriptorOfAnother) {
  const trov::TempDir base = trov::TempDir::create();
  const fs::path input = base.path() / "input";
  const std::string report = in_child(no_setup, [&]() -> std::string {
    trov::env_set("TMPDIR", base.path().string());
    // The marks' name taken by a file: no mark can be made.
    const fs::path marks = marks_of(base.path(), "trov-");
    make_file(marks);
    make_file(input);
    const int fd = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, 0) != 0) return std::string("cannot open the input");
    ::close(fd);
    std::string problem;
    trov::TempDirJanitor janitor;
    {
      const trov::TempDirJanitor::Scope scope(janitor);
      const trov::TempDir home = trov::TempDir::create();
      if (!fs::is_directory(home.path())) problem += "no home was made; ";
    }
    for (const std::string& line : janitor.finish()) problem += line + "; ";
    if (::fcntl(0, F_GETFD) < 0) problem += "descriptor 0 was closed; ";
    if (read_text(input) != "x") problem += "the input was written to: " + read_text(input) + "; ";
    fs::remove(marks);
    fs::remove(input);
    return problem;
  });
  EXPECT_EQ(report, "");
  EXPECT_TRUE(fs::is_empty(base.path()));
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
// A mark that cannot be made, for want of a lock, of room for its text or
// of a private directory, leaves nothing behind; the janitor goes on,
// unmarked, and its homes still go.
TEST(TempDirJanitor, AMarkThatCannotBeMadeLeavesNothing) {
  const struct {
    const char* shows;
    std::vector<Refusal> refused;
  } cases[] = {
      {"flock", {{SYS_flock, ENOLCK}}},
      {"writing the mark's text", {{SYS_pwrite64, ENOSPC}}},
      {"making the mark's file", {{SYS_openat, EACCES, {{2, O_CREAT, O_CREAT}}}}},
      {"making the marks' directory private", {{SYS_fchmod, EPERM}}},
  };
  for (const auto& row : cases) {
    const trov::TempDir base = trov::TempDir::create();
    const std::string report = in_child(no_setup, [&]() -> std::string {
      trov::env_set("TMPDIR", base.path().string());
      // Left by an earlier run with a mode a umask gave it.
      const fs::path marks = marks_of(base.path(), "trov-");
      if (::mkdir(marks.c_str(), 0755) != 0 || ::chmod(marks.c_str(), 0755) != 0) return std::string("cannot make the marks");
      if (std::string why = refusing(row.refused); !why.empty()) return why;
      std::string problem;
      const platform::RunMark mark = platform::make_run_mark(base.path(), "trov-");
      if (mark.handle >= 0) problem += "a mark was made; ";
      if (!fs::is_empty(base.path())) problem += "the failed mark left something; ";
      trov::TempDirJanitor janitor;
      {
        const trov::TempDirJanitor::Scope scope(janitor);
        const trov::TempDir home = trov::TempDir::create();
        if (!fs::is_directory(home.path())) problem += "no home was made; ";
      }
      for (const std::string& line : janitor.finish()) problem += line + "; ";
      return problem;
    });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, "") << row.shows;
    EXPECT_TRUE(fs::is_empty(base.path())) << row.shows;
  }
}

// The path of the file `fd` has open, by /proc, as a signal handler may.
bool path_of(int fd, char (&path)[4096]) {
  char link[32] = "/proc/self/fd/";
  std::size_t at = std::strlen(link);
  char digits[16];
  std::size_t n = 0;
  for (unsigned v = static_cast<unsigned>(fd); n == 0 || v != 0; v /= 10U) digits[n++] = static_cast<char>('0' + v % 10U);
  while (n > 0) link[at++] = digits[--n];
  link[at] = '\0';
  const ssize_t length = ::readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  return true;
}

// What a sweep beside does to a mark it took for unfinished: removes it.
void removed_meanwhile(int fd) {
  char path[4096];
  if (path_of(fd, path)) ::unlink(path);
}

// And what a run beside may then do: make a file of that name again.
void replaced_meanwhile(int fd) {
  char path[4096];
  if (!path_of(fd, path)) return;
  ::unlink(path);
  const int made = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (made < 0) return;
  static constexpr char kText[] = "a file made again\n";
  static_cast<void>(::write(made, kText, sizeof kText - 1));
  ::close(made);
}

// Traps `call` when `when` holds, `stand_in_for` standing in for it.
std::string trapping(long call, std::vector<refused_calls::Condition> when, long (*stand_in_for)(const long*)) {
  if (std::string why = selftest::no_proc(); !why.empty()) return "skip: " + why;
  standing_for = stand_in_for;
  trapped = 0;
  if (std::string why = standing_in(); !why.empty()) return why;
  return refusing({{call, 0, std::move(when), true}});
}

// A granted flock, which the first time lets a sweep beside remove the
// file it locks, as it may remove a mark a dead run never finished.
long granted_after_removal(const long* args) {
  if (trapped == 1) removed_meanwhile(static_cast<int>(args[0]));
  return 0;
}

// The same, letting a run beside make a file of that name again after.
long granted_after_replacement(const long* args) {
  if (trapped == 1) replaced_meanwhile(static_cast<int>(args[0]));
  return 0;
}

// A mark that a sweep beside removes between its making and its lock, as
// it may remove one a dead run never finished, is made again: the run
// never holds a mark that is not there.
TEST(TempDirJanitor, AMarkRemovedBeforeItIsLockedIsMadeAgain) {
  const trov::TempDir base = trov::TempDir::create();
  const std::string report = in_child(no_setup, [&]() -> std::string {
    if (std::string why = trapping(SYS_flock, {{1, kAll, LOCK_EX}}, granted_after_removal); !why.empty()) return why;
    const platform::RunMark mark = platform::make_run_mark(base.path(), "trov-");
    std::string problem;
    if (trapped != 2) problem += "locked " + std::to_string(trapped) + " times, not twice; ";
    if (mark.handle < 0) return problem + "no mark";
    if (!fs::exists(mark.file)) problem += "the mark is not there; ";
    if (names_in(mark.file.parent_path()) != std::set<std::string>{mark.file.filename().string()}) {
      problem += "the marks' directory holds other files; ";
    }
    static_cast<void>(platform::end_run_mark(mark, true));
    return problem;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
  EXPECT_TRUE(fs::is_empty(base.path()));
}

#if defined(SYS_open) && defined(SYS_mkdir)
// A trapped openat that makes a file: the first time, the directory it
// would make it in is removed first, as another run's end removes the
// marks' directory with its last mark; then the file is made by open from
// the directory's path, which the filter lets through.
long made_after_the_directory_went(const long* args) {
  char path[4096];
  if (!path_of(static_cast<int>(args[0]), path)) return -EBADF;
  if (trapped == 1) return ::rmdir(path) == 0 ? -ENOENT : -errno;
  const std::size_t at = std::strlen(path);
  const char* name = reinterpret_cast<const char*>(args[1]);
  if (at + 1 + std::strlen(name) >= sizeof path) return -ENAMETOOLONG;
  path[at] = '/';
  std::strcpy(path + at + 1, name);
  const long fd = ::syscall(SYS_open, path, args[2], args[3]);
  return fd < 0 ? -errno : fd;
}

// A trapped mkdir: the first name is taken, as by another run's; then the
// directory is made by mkdirat, which the filter lets through.
long made_after_a_name_taken(const long* args) {
  if (trapped == 1) return -EEXIST;
  const long made = ::syscall(SYS_mkdirat, AT_FDCWD, args[0], args[1]);
  return made < 0 ? -errno : made;
}

// The marks' directory removed by another run's end between its opening
// and the mark's making is made again, and the mark in it.
TEST(TempDirJanitor, AMarkWhoseDirectoryWentMeanwhileIsMadeAgain) {
  const trov::TempDir base = trov::TempDir::create();
  const std::string report = in_child(no_setup, [&]() -> std::string {
    const std::uint32_t made = O_CREAT | O_EXCL;
    if (std::string why = trapping(SYS_openat, {{2, made, made}}, made_after_the_directory_went); !why.empty()) return why;
    const platform::RunMark mark = platform::make_run_mark(base.path(), "trov-");
    std::string problem;
    if (trapped != 2) problem += "made " + std::to_string(trapped) + " times, not twice; ";
    if (mark.handle < 0) return problem + "no mark";
    if (names_in(mark.file.parent_path()) != std::set<std::string>{mark.file.filename().string()}) {
      problem += "the mark is not alone in its directory; ";
    }
    if (const std::error_code error = platform::end_run_mark(mark, true)) problem += error.message();
    return problem;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
  EXPECT_TRUE(fs::is_empty(base.path()));
}

// A home's name already taken, as by another run's, is passed over for another.
TEST(TempDirJanitor, ANameAlreadyTakenIsPassedOver) {
  const trov::TempDir base = trov::TempDir::create();
  const std::string report = in_child(no_setup, [&]() -> std::string {
    trov::env_set("TMPDIR", base.path().string());
    trov::TempDirJanitor janitor;
    std::string problem;
    {
      const trov::TempDirJanitor::Scope scope(janitor);
      const trov::TempDir first = trov::TempDir::create();
      if (std::string why = trapping(SYS_mkdir, {}, made_after_a_name_taken); !why.empty()) return why;
      const trov::TempDir second = trov::TempDir::create();
      if (trapped != 2) problem += "made " + std::to_string(trapped) + " times, not twice; ";
      if (!fs::is_directory(second.path())) problem += "no second home; ";
    }
    for (const std::string& line : janitor.finish()) problem += line + "; ";
    return problem;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
  EXPECT_TRUE(fs::is_empty(base.path()));
}
#endif

// A mark a sweep has opened and locked, but that was replaced meanwhile by
// a file of the same name, is not taken: neither the homes the old one
// names nor the new file go.
TEST(TempDirSweep, LeavesAMarkReplacedWhileItWasLocked) {
  const trov::TempDir base = trov::TempDir::create();
  const std::string prefix = "trov-swap-";
  const DeadRun dead = dead_run(base.path(), prefix);
  const fs::path& home = dead.home;
  const fs::path& mark = dead.mark.file;
  const std::string report = in_child(no_setup, [&]() -> std::string {
    if (std::string why = trapping(SYS_flock, {{1, kAll, LOCK_EX | LOCK_NB}}, granted_after_replacement); !why.empty()) {
      return why;
    }
    std::string problem = sweep(base.path(), prefix);
    if (trapped != 1) problem += "locked " + std::to_string(trapped) + " times, not once; ";
    return problem;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
  EXPECT_TRUE(fs::is_directory(home)) << "a home of the replaced mark was removed";
  EXPECT_EQ(read_text(mark), "a file made again\n");
}

// A home a sweep cannot remove is named with the reason, and its mark
// stays, so that a later sweep tries again; that one removes both.
TEST(TempDirSweep, NamesWhatItCannotRemoveAndKeepsItsMark) {
  const trov::TempDir base = trov::TempDir::create();
  const std::string prefix = "trov-stays-";
  const DeadRun dead = dead_run(base.path(), prefix);
  fs::create_directory(dead.home / "d");
  const std::set<std::string> before = names_in(base.path());
  const std::string report = in_child(no_setup, [&]() -> std::string {
    // Removing the directory in the home; the mark is a file.
    if (std::string why = refusing({{SYS_unlinkat, EACCES, {kInAnOpenDirectory, {2, kAll, AT_REMOVEDIR}}}}); !why.empty()) {
      return why;
    }
    return sweep(base.path(), prefix);
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "cannot remove " + dead.home.string() + ": " + selftest::os_text(EACCES) + "; ");
  EXPECT_EQ(names_in(base.path()), before);
  EXPECT_TRUE(fs::exists(dead.mark.file));
  EXPECT_EQ(sweep(base.path(), prefix), "");
  EXPECT_EQ(names_in(base.path()), std::set<std::string>{dead.mark.file.parent_path().filename().string()});
}

// A run whose mark will not go when it ends says so, naming the mark and
// why; the mark stays for a later sweep, which removes it.
TEST(TempDirJanitor, SaysWhenItsMarkWillNotGo) {
  std::vector<Refusal> refused = {{SYS_unlinkat, EACCES, {kAtCwd, {2, kAll, 0}}}};
#ifdef SYS_unlink
  refused.push_back({SYS_unlink, EACCES});
#endif
  const trov::TempDir base = trov::TempDir::create();
  const std::string report = in_child(no_setup, [&]() -> std::string {
    trov::env_set("TMPDIR", base.path().string());
    trov::TempDirJanitor janitor;
    {
      const trov::TempDirJanitor::Scope scope(janitor);
      const trov::TempDir home = trov::TempDir::create();
    }
    if (std::string why = refusing(refused); !why.empty()) return why;
    std::string said;
    for (const std::string& line : janitor.finish()) said += line + "\n";
    return said;
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  const fs::path marks = marks_of(base.path(), "trov-");
  ASSERT_EQ(names_in(base.path()), std::set<std::string>{marks.filename().string()}) << "the home was left";
  const std::set<std::string> left = names_in(marks);
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(report, "warning: the run's mark " + (marks / *left.begin()).string() +
                        " is left behind: it could not be removed: " + selftest::os_text(EACCES) + "\n");
  EXPECT_EQ(sweep(base.path(), "trov-"), "");
  EXPECT_TRUE(fs::is_empty(marks));
}

// Marks in a directory already private need no change of mode: where
// fchmod is refused they are made all the same.
TEST(TempDirJanitor, MakesMarksInAPrivateDirectoryWithoutChangingIt) {
  const trov::TempDir base = trov::TempDir::create();
  const std::string report = in_child(no_setup, [&]() -> std::string {
    ::umask(022);
    if (std::string why = refusing({{SYS_fchmod, EPERM}}); !why.empty()) return why;
    const platform::RunMark mark = platform::make_run_mark(base.path(), "trov-");
    if (mark.handle < 0) return "no mark";
    return platform::end_run_mark(mark, true).message();
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, std::error_code().message());
  EXPECT_TRUE(fs::is_empty(base.path()));
}

// A home that cannot be made, or made private, is an error that names the
// directory, where it came from and the system's reason; a directory made
// and then refused its mode is not left behind. With the janitor, whose
// mark is made by then, and without.
TEST(TempDir, CreationErrorsGiveTheSystemsReasonAndLeaveNothing) {
  std::vector<Refusal> mkdir_refused = {{SYS_mkdirat, EACCES}};
  std::vector<Refusal> chmod_refused = {{SYS_fchmodat, EPERM, {kAtCwd}}};
#ifdef SYS_mkdir
  mkdir_refused.push_back({SYS_mkdir, EACCES});
#endif
#ifdef SYS_chmod
  chmod_refused.push_back({SYS_chmod, EPERM});
#endif
  const struct {
    const char* shows;
    bool janitor;
    std::vector<Refusal> refused;
    int error;
  } cases[] = {
      {"mkdir, with the janitor", true, mkdir_refused, EACCES},
      {"chmod, with the janitor", true, chmod_refused, EPERM},
      {"mkdir, alone", false, mkdir_refused, EACCES},
      {"chmod, alone", false, chmod_refused, EPERM},
  };
  for (const auto& row : cases) {
    const trov::TempDir base = trov::TempDir::create();
    const std::string report = in_child(no_setup, [&]() -> std::string {
      trov::env_set("TMPDIR", base.path().string());
      trov::TempDirJanitor janitor;
      std::optional<trov::TempDirJanitor::Scope> scope;
      std::optional<trov::TempDir> first;
      if (row.janitor) {
        scope.emplace(janitor);
        first.emplace(trov::TempDir::create());
      }
      const std::set<std::string> before = names_in(base.path());
      if (std::string why = refusing(row.refused); !why.empty()) return why;
      std::string report;
      try {
        const trov::TempDir home = trov::TempDir::create();
        report = "made " + home.path().string();
      } catch (const std::system_error& e) {
        report = e.what();
        if (e.code().value() != row.error) report += " (code " + std::to_string(e.code().value()) + ")";
      }
      if (names_in(base.path()) != before) report += "; a directory was left";
      return report;
    });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, "cannot create a temporary directory in " + base.path().string() +
                          " (from TMPDIR): " + selftest::os_text(row.error))
        << row.shows;
  }
}

// A mark that cannot be read, or listed, is left as it is, with the homes
// it names, for a later sweep: it may be a dead run's whole record.
TEST(TempDirSweep, LeavesAMarkItCannotRead) {
  const trov::TempDir base = trov::TempDir::create();
  const std::string prefix = "trov-read-";
  const DeadRun dead = dead_run(base.path(), prefix);
  const fs::path& home = dead.home;
  const fs::path& mark = dead.mark.file;
  const std::set<std::string> before = names_in(base.path());
  const struct {
    const char* shows;
    Refusal refused;
  } cases[] = {
      {"reading the mark", {SYS_pread64, EIO}},
      // fdopendir asks for the descriptor's flags.
      {"listing the marks", {SYS_fcntl, EPERM, {{1, kAll, F_GETFL}}}},
  };
  for (const auto& row : cases) {
    const std::string report = in_child(no_setup, [&]() -> std::string {
      if (std::string why = refusing({row.refused}); !why.empty()) return why;
      return sweep(base.path(), prefix);
    });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
    EXPECT_EQ(report, "") << row.shows;
    EXPECT_EQ(names_in(base.path()), before) << row.shows;
    EXPECT_TRUE(fs::is_directory(home)) << row.shows;
    EXPECT_TRUE(fs::exists(mark)) << row.shows;
  }
  EXPECT_EQ(sweep(base.path(), prefix), "");
  EXPECT_EQ(names_in(base.path()), std::set<std::string>{mark.parent_path().filename().string()});
  EXPECT_TRUE(fs::is_empty(mark.parent_path()));
}
#endif

// What removing a path that is no home says: nothing for one that is not
// there or that goes (a file, a link, never what it points at), the
// system's reason for one that cannot even be looked at.
TEST(TempDirRemoval, SaysWhyAPathThatIsNoDirectoryStays) {
  const trov::TempDir base = trov::TempDir::create();
  const fs::path& b = base.path();
  fs::create_directory(b / "target");
  make_file(b / "target" / "keep");
  make_file(b / "file");
  fs::create_directory_symlink(b / "target", b / "link");
  fs::create_symlink(b / "missing", b / "dangling");
  const struct {
    const char* path;
    std::string error;
  } cases[] = {
      {"missing", "none"},
      {"file/below", selftest::os_text(ENOTDIR)},
      {"file", "none"},
      {"link", "none"},
      {"dangling", "none"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(removal_of(b / row.path), row.error) << row.path;
    struct stat st {};
    EXPECT_NE(::lstat((b / row.path).c_str(), &st), 0) << row.path << " stays";
    EXPECT_EQ(errno, row.error == "none" ? ENOENT : ENOTDIR) << row.path;
  }
  EXPECT_EQ(names_in(b), std::set<std::string>{"target"});
  EXPECT_TRUE(fs::exists(b / "target" / "keep"));
}

TEST(TempDir, CreationErrorsSayWhenTheDefaultWasUsed) {
  // Needs a private mount namespace in which /tmp is read-only.
#ifndef __linux__
  GTEST_SKIP() << "needs a private mount namespace, which only Linux has";
#else
  const std::string report = in_child(
      [] {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: no mount namespace");
        // Private first, so that nothing mounted here reaches the real system.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("skip: / stays shared");
        // A read-only mount makes creation fail with EROFS even for root, which ordinary directory
        // permissions would not stop.
        if (::mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr) != 0) return std::string("skip: cannot mount /tmp");
        return std::string();
      },
      [] { return creation_error(only({{"TMPDIR", ""}})); });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ(report, "cannot create a temporary directory in /tmp (the default): " + selftest::os_text(EROFS));
#endif
}

}  // namespace
}  // namespace temp_dir_posix_test
