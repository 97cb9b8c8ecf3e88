// The stop request: who sees it, which callbacks run, and when a callback's
// end is safe.
#include "trov/stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "joined_thread.hpp"

namespace stop_test {
namespace {

TEST(Stop, ATokenWithoutASourceIsNeverStopped) {
  const trov::StopToken token;
  EXPECT_FALSE(token.stop_possible());
  EXPECT_FALSE(token.stop_requested());
  // The callback lives in its own scope, so ran is checked after both its construction and its
  // destruction.
  bool ran = false;
  { const trov::StopCallback cb(token, [&] { ran = true; }); }
  EXPECT_FALSE(ran);
}

TEST(Stop, TheFirstRequestRunsEachCallbackOnce) {
  trov::StopSource source;
  const trov::StopToken token = source.get_token();
  EXPECT_TRUE(token.stop_possible());
  int a = 0;
  int b = 0;
  const trov::StopCallback first(token, [&] { ++a; });
  const trov::StopCallback second(token, [&] { ++b; });
  EXPECT_FALSE(token.stop_requested());
  EXPECT_TRUE(source.request_stop());
  // A second request reports false. The counts are read after it, so a value of 1 also shows that
  // the repeat did not run the callbacks again.
  EXPECT_FALSE(source.request_stop());
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(source.stop_requested());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

TEST(Stop, ACallbackMadeAfterTheRequestRunsAtOnce) {
  trov::StopSource source;
  source.request_stop();
  const auto here = std::this_thread::get_id();
  // Starts empty, so the comparison fails when the callback did not run as well as when it ran on
  // another thread.
  std::optional<std::thread::id> ran_on;
  const trov::StopCallback cb(source.get_token(), [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, here);
}

TEST(Stop, ACallbackGoneBeforeTheRequestNeverRuns) {
  trov::StopSource source;
  bool gone = false;
  bool kept = false;
  const trov::StopCallback stays(source.get_token(), [&] { kept = true; });
  { const trov::StopCallback leaves(source.get_token(), [&] { gone = true; }); }
  source.request_stop();
  EXPECT_FALSE(gone);
  EXPECT_TRUE(kept);
}

// What the capture relies on: once its callback is gone, nothing it woke
// through may still be touched.
TEST(Stop, EndingACallbackWaitsWhileItRunsOnAnotherThread) {
  trov::StopSource source;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::optional<trov::StopCallback> cb;
  cb.emplace(source.get_token(), [&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  selftest::JoinedThread requester([&] { source.request_stop(); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> finished_when_ended{false};
  {
    selftest::JoinedThread ender([&] {
      cb.reset();
      // The callback sets finished as its last step, so reading true here means reset() did not
      // return before the body was done.
      finished_when_ended = finished.load();
    });
    // Gives ender time to reach reset() while the callback is still held in its loop. If ender is
    // late the test still passes, so the length affects what it can catch, not whether it fails
    // wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  }
  EXPECT_TRUE(finished_when_ended);
}

TEST(Stop, ACallbackMayEndItselfWhileItRuns) {
  trov::StopSource source;
  std::optional<trov::StopCallback> cb;
  bool ran = false;
  cb.emplace(source.get_token(), [&] {
    ran = true;
    // This runs on the thread that is running the callback, so a reset() that waited for the
    // callback to end would hang. The write to ran comes first, so that capture is not used once
    // the callback is gone.
    cb.reset();
  });
  source.request_stop();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(cb.has_value());
}

TEST(Stop, RequestsFromManyThreadsRunACallbackOnce) {
  trov::StopSource source;
  std::atomic<int> runs{0};
  std::atomic<int> won{0};
  const trov::StopCallback cb(source.get_token(), [&] { ++runs; });
  {
    // The counts below are read after this scope, when all eight requests must be over. One of the
    // eight may return true, however they interleave.
    selftest::JoinedThread threads[8];
    for (auto& t : threads) {
      t = selftest::JoinedThread([&] {
        if (source.request_stop()) ++won;
      });
    }
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(won, 1);
}

}  // namespace
}  // namespace stop_test
