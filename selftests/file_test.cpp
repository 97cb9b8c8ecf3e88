// Writes to the report's streams on POSIX: a pipe whose reader is slow gets
// every byte, whether the pipe blocks or not; one whose reader stopped
// reading holds the write until the run's stop, which then ends it.
#include "platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "joined_thread.hpp"
#include "trov/stop.hpp"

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
  // Reads what is there until the writing end is closed.
  std::string drain() const {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) != 0;) {
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    }
    return got;
  }
};

// Four times what a Linux pipe holds: the writer must wait for the reader.
const std::string kReport = [] {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{256} << 10U); ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}();

TEST(WriteAll, ASlowReaderOfAPipeGetsEveryByte) {
  const struct {
    const char* name;
    bool nonblocking;
    bool stoppable;
  } cases[] = {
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

TEST(WriteAll, AStalledPipeWaitsUntilTheStopThenSaysWhatFailed) {
  Pipe pipe(false);
  trov::StopSource stop;
  std::promise<std::string> failure;
  std::future<std::string> failed = failure.get_future();
  selftest::JoinedThread writer([&] {
    try {
      trov::platform::write_all(pipe.write, kReport, "writing the report", stop.get_token());
      failure.set_value("it returned");
    } catch (const std::system_error& e) {
      failure.set_value(std::to_string(e.code().value()) + " " + e.what());
    }
  });
  EXPECT_EQ(failed.wait_for(200ms), std::future_status::timeout) << "it did not wait for the reader";
  stop.request_stop();
  if (failed.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the stop did not end the wait";
    static_cast<void>(pipe.drain());
  }
  const std::string what = failed.get();
  EXPECT_EQ(what.rfind(std::to_string(ECANCELED) + " writing the report", 0), 0U) << what;
}

}  // namespace
}  // namespace file_test
