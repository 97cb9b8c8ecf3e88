// Files and the report's streams on POSIX: a pipe whose reader is slow gets
// every byte, whether the pipe blocks or not, a signal comes or poll is
// refused; one whose reader stopped reading holds the write until the run's
// stop, which then ends it; closed standard streams are held, open ones
// kept; a report file's mode.
#include "platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "emulated.hpp"
#include "joined_thread.hpp"
#include "refused_calls.hpp"
#include "trov/stop.hpp"
#include "trov/temp_dir.hpp"

namespace file_test {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1;
  int write = -1;
  explicit Pipe(bool nonblocking_writes) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read = fds[0];
    write = fds[1];
    if (nonblocking_writes) ::fcntl(write, F_SETFL, ::fcntl(write, F_GETFL) | O_NONBLOCK);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// How a report's pipe is written: blocking or not, with a stop to heed or none.
struct PipeCase {
  const char* name;
  bool nonblocking;
  bool stoppable;
};

// Four times what a Linux pipe holds: the writer must wait for the reader.
const std::string kReport = [] {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{256} << 10U); ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}();

TEST(WriteAll, ASlowReaderOfAPipeGetsEveryByte) {
  const PipeCase cases[] = {
      {"blocking, with a stop to heed", false, true},
      {"non-blocking", true, false},
      {"non-blocking, with a stop to heed", true, true},
  };
  for (const auto& c : cases) {
    Pipe pipe(c.nonblocking);
    std::string got;
    {
      const selftest::JoinedThread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe.read, buffer, sizeof buffer)) > 0;) {
          got.append(buffer, static_cast<std::size_t>(n));
          std::this_thread::sleep_for(1ms);
        }
      });
      const trov::StopSource stop;
      try {
        trov::platform::write_all(pipe.write, kReport, "writing the report",
                                  c.stoppable ? stop.get_token() : trov::StopToken{});
      } catch (const std::system_error& e) {
        ADD_FAILURE() << c.name << ": " << e.what();
      }
      ::close(pipe.write);
      pipe.write = -1;
    }
    EXPECT_EQ(got.size(), kReport.size()) << c.name;
    EXPECT_TRUE(got == kReport) << c.name;
  }
}

// Whatever errno a failure before it left (one that says poll is refused,
// too), a full stream is waited on in poll, which the stop ends: a pipe, and
// a non-blocking socket, whose write finds it full.
TEST(WriteAll, AStalledPipeWaitsUntilTheStopThenSaysWhatFailed) {
  const struct {
    const char* name;
    int left;  // errno before
    bool socket;
  } cases[] = {
      {"a pipe", 0, false},
      {"a pipe, after EPERM", EPERM, false},
      {"a pipe, after ENOSYS", ENOSYS, false},
      {"a non-blocking socket", 0, true},
  };
  for (const auto& c : cases) {
    int ends[2];
    const int made = c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : ::pipe(ends);
    ASSERT_EQ(made, 0) << c.name;
    if (c.socket) {
      // A small buffer, which the report overfills.
      const int size = 4096;
      ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    }
    trov::StopSource stop;
    std::promise<std::string> failure;
    std::future<std::string> failed = failure.get_future();
    {
      const selftest::JoinedThread writer([&] {
        errno = c.left;
        try {
          trov::platform::write_all(ends[1], kReport, "writing the report", stop.get_token());
          failure.set_value("it returned");
        } catch (const std::system_error& e) {
          failure.set_value(std::to_string(e.code().value()) + " " + e.what());
        }
      });
      EXPECT_EQ(failed.wait_for(200ms), std::future_status::timeout) << c.name << ": it did not wait for the reader";
      stop.request_stop();
      if (failed.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << c.name << ": the stop did not end the wait";
        // Reads until the writer is through, so that the test ends.
        ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
        char buffer[65536];
        while (failed.wait_for(1ms) != std::future_status::ready) {
          static_cast<void>(::read(ends[0], buffer, sizeof buffer));
        }
      }
    }
    ::close(ends[0]);
    ::close(ends[1]);
    const std::string what = failed.get();
    EXPECT_EQ(what.rfind(std::to_string(ECANCELED) + " writing the report", 0), 0U) << c.name << ": " << what;
  }
}

// A signal that interrupts the write, or the wait for room (a handler
// installed without SA_RESTART, as a suite's for SIGINT may be), costs no
// byte and is no failure. The reader stalls until the writer has been
// interrupted many times over.
std::atomic<int> interruptions{0};

TEST(WriteAll, ASignalDuringTheWriteOrTheWaitLosesNothing) {
  const PipeCase cases[] = {
      {"blocking: in the write", false, false},
      {"blocking, with a stop to heed: in poll", false, true},
      {"non-blocking: in poll", true, false},
  };
  struct sigaction count {};
  count.sa_handler = [](int) { ++interruptions; };
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &count, &old), 0);
  for (const auto& c : cases) {
    Pipe pipe(c.nonblocking);
    interruptions = 0;
    std::promise<pthread_t> writing;
    std::atomic<bool> done{false};
    std::string failure;
    std::string got;
    {
      const trov::StopSource stop;
      const selftest::JoinedThread writer([&] {
        writing.set_value(::pthread_self());
        try {
          trov::platform::write_all(pipe.write, kReport, "writing the report",
                                    c.stoppable ? stop.get_token() : trov::StopToken{});
        } catch (const std::system_error& e) {
          failure = e.what();
        }
        ::close(pipe.write);
        pipe.write = -1;
        done = true;
      });
      const pthread_t thread = writing.get_future().get();
      while (interruptions < 20 && !done) {
        ::pthread_kill(thread, SIGUSR1);
        std::this_thread::sleep_for(1ms);
      }
      char buffer[65536];
      for (ssize_t n; (n = ::read(pipe.read, buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
      }
    }
    EXPECT_EQ(failure, "") << c.name;
    EXPECT_EQ(got.size(), kReport.size()) << c.name;
    EXPECT_TRUE(got == kReport) << c.name;
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
// Where a seccomp filter refuses poll, a pipe's reader that is slow still
// gets every byte: a blocking write waits in the write, a non-blocking one
// is tried again; a stop asked for before is still heeded, with what failed.
TEST(WriteAll, WherePollIsRefusedASlowReaderStillGetsEveryByte) {
  if (selftest::kEmulated) GTEST_SKIP() << "needs the kernel's seccomp filters, which qemu-user does not emulate";
  constexpr int kReturned = 0;
  constexpr int kCancelled = 10;
  constexpr int kNoFilter = 11;
  const struct {
    const char* name;
    bool nonblocking;
    bool stoppable;
    unsigned error;
    bool stopped = false;
  } cases[] = {
      {"blocking, with a stop to heed", false, true, EPERM},
      {"non-blocking", true, false, ENOSYS},
      {"non-blocking, with a stop to heed", true, true, EPERM},
      {"non-blocking, with a stop to heed, poll missing", true, true, ENOSYS},
      {"blocking, stopped before", false, true, ENOSYS, true},
      {"non-blocking, stopped before", true, true, EPERM, true},
  };
  for (const auto& c : cases) {
    Pipe pipe(c.nonblocking);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe.read);
#ifdef SYS_poll
      const bool filtered = refused_calls::refuse_calls({{SYS_poll, c.error}, {SYS_ppoll, c.error}});
#else
      const bool filtered = refused_calls::refuse_calls({{SYS_ppoll, c.error}});
#endif
      if (!filtered) ::_exit(kNoFilter);
      trov::StopSource stop;
      if (c.stopped) stop.request_stop();
      try {
        trov::platform::write_all(pipe.write, kReport, "writing the report",
                                  c.stoppable ? stop.get_token() : trov::StopToken{});
        ::_exit(kReturned);
      } catch (const std::system_error& e) {
        const bool cancelled = e.code().value() == ECANCELED && std::string(e.what()).starts_with("writing the report");
        ::_exit(cancelled ? kCancelled : 12);
      }
    }
    ::close(pipe.write);
    pipe.write = -1;
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe.read, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(1ms);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    if (WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "needs seccomp filters, which this system refuses";
    if (c.stopped) {
      EXPECT_EQ(WEXITSTATUS(status), kCancelled) << c.name << ": it did not end on the stop, saying what failed";
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), kReturned) << c.name;
      EXPECT_EQ(got.size(), kReport.size()) << c.name;
      EXPECT_TRUE(got == kReport) << c.name;
    }
  }
}
#endif

// Each closed standard stream gets a placeholder: reading it finds the end,
// writing it fails as on a closed stream, and no file the run opens later
// takes its number (a report would go into it); one left open keeps what
// it was (the report goes there). In a child, which may close its own
// streams.
TEST(StandardStreams, EachClosedOneIsHeldByAPlaceholderThatTakesNoWrites) {
  for (const auto& closed :
       {std::vector<int>{0, 1, 2}, std::vector<int>{2}, std::vector<int>{0}, std::vector<int>{1}}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Each stream a pipe of its own, so that one replaced shows.
      struct stat was[3] = {};
      for (int fd = 0; fd < 3; ++fd) {
        int p[2];
        if (::pipe(p) != 0 || ::dup2(p[fd == 0 ? 0 : 1], fd) != fd || ::fstat(fd, &was[fd]) != 0) ::_exit(64);
      }
      for (const int fd : closed) ::close(fd);
      trov::platform::occupy_standard_streams();
      int failures = 0;
      for (int fd = 0; fd < 3; ++fd) {
        if (std::find(closed.begin(), closed.end(), fd) != closed.end()) continue;
        struct stat now {};
        if (::fstat(fd, &now) != 0 || now.st_ino != was[fd].st_ino || now.st_dev != was[fd].st_dev) failures |= 8;
      }
      for (const int fd : closed) {
        char byte = 0;
        if (::read(fd, &byte, 1) != 0) failures |= 1;  // the end, as /dev/null gives it
        if (::write(fd, "x", 1) != -1 || errno != EBADF) failures |= 2;
      }
      const int next = ::open("/dev/null", O_RDONLY);
      if (next < 3) failures |= 4;
      ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int failures = WEXITSTATUS(status);
    std::string closed_text;
    for (const int fd : closed) closed_text += std::to_string(fd) + " ";
    EXPECT_EQ(failures & 1, 0) << closed_text << ": a placeholder does not read as the end";
    EXPECT_EQ(failures & 2, 0) << closed_text << ": a placeholder takes writes";
    EXPECT_EQ(failures & 4, 0) << closed_text << ": a later file took a standard stream's number";
    EXPECT_EQ(failures & 8, 0) << closed_text << ": a stream left open was replaced";
    EXPECT_NE(failures, 64) << closed_text << ": the streams could not be set up";
  }
}

// A report file, or any file written whole, is made as any file is: what
// umask leaves of read and write for all, never executable; its descriptor
// goes when it is closed or given up on.
TEST(CreateFile, TheModeIsReadAndWriteAsUmaskLeavesIt) {
  const trov::TempDir tmp = trov::TempDir::create();
  const struct {
    const char* made;
    void (*make)(const std::filesystem::path&);
  } cases[] = {
      {"a report, closed",
       [](const std::filesystem::path& path) {
         const trov::platform::FileHandle file = trov::platform::create_file(path, "creating the report");
         trov::platform::close_file(file, "closing the report");
         EXPECT_EQ(::fcntl(static_cast<int>(file), F_GETFD), -1) << "closed, it is still open";
       }},
      {"a report, given up on",
       [](const std::filesystem::path& path) {
         const trov::platform::FileHandle file = trov::platform::create_file(path, "creating the report");
         trov::platform::discard_file(file);
         EXPECT_EQ(::fcntl(static_cast<int>(file), F_GETFD), -1) << "given up on, it is still open";
       }},
      {"a file written whole", [](const std::filesystem::path& path) { trov::platform::write_file(path, "x"); }},
  };
  for (const auto& c : cases) {
    const std::filesystem::path path = tmp.path() / c.made;
    const mode_t mask = ::umask(022);
    c.make(path);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.made;
    EXPECT_EQ(st.st_mode & 07777, 0644U) << c.made;
  }
}

}  // namespace
}  // namespace file_test
