// The growable byte buffer.
#include "trov/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace byte_buffer_test {
namespace {

TEST(ByteBuffer, AppendsAcrossManyGrowthsKeepingEveryByte) {
  trov::ByteBuffer buffer;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    const std::string piece = std::to_string(i * 7919) + ",";
    buffer.append(piece);
    expected += piece;
  }
  EXPECT_EQ(buffer.view(), expected);
}

TEST(ByteBuffer, RoomAndCommitWriteInPlace) {
  trov::ByteBuffer buffer("ab");
  char* room = buffer.room(3);
  ASSERT_GE(buffer.capacity() - buffer.size(), 3U);
  std::memcpy(room, "cde", 3);
  buffer.commit(3);
  EXPECT_EQ(buffer.view(), "abcde");
}

TEST(ByteBuffer, RoomForMoreThanDoublingStillFits) {
  trov::ByteBuffer buffer("x");
  static_cast<void>(buffer.room(1 << 20));
  EXPECT_GE(buffer.capacity() - buffer.size(), std::size_t{1} << 20U);
  // Full: doubling leaves room of the old capacity, a little short.
  trov::ByteBuffer full(std::string(4096, 'f'));
  while (full.size() < full.capacity()) full.append("f");
  const std::size_t want = full.capacity() + 1000;
  static_cast<void>(full.room(want));
  EXPECT_GE(full.capacity() - full.size(), want);
}

TEST(ByteBuffer, MoveTransfersTheBytesWithoutCopying) {
  trov::ByteBuffer a(std::string(1000, 'z'));
  const char* data = a.data();
  trov::ByteBuffer b = std::move(a);
  EXPECT_EQ(b.data(), data);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  a = std::move(b);
  EXPECT_EQ(a.data(), data);
  EXPECT_EQ(a.size(), 1000U);
}

TEST(ByteBuffer, AMovedFromBufferIsEmptyAndHoldsNothing) {
  trov::ByteBuffer a("bytes");
  trov::ByteBuffer b = std::move(a);
  // NOLINTBEGIN(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(a.size(), 0U);
  EXPECT_EQ(a.capacity(), 0U);
  trov::ByteBuffer c("more bytes");
  c = std::move(b);
  EXPECT_EQ(b.size(), 0U);
  EXPECT_EQ(b.capacity(), 0U);
  // NOLINTEND(bugprone-use-after-move)
  EXPECT_EQ(c.view(), "bytes");
}

TEST(ByteBuffer, RoomThatFitsExactlyDoesNotGrow) {
  trov::ByteBuffer buffer;
  buffer.reserve(100);
  const char* data = buffer.data();
  static_cast<void>(buffer.room(100));
  EXPECT_EQ(buffer.capacity(), 100U);
  EXPECT_EQ(buffer.data(), data);
}

TEST(ByteBuffer, HoldsNulBytes) {
  const std::string bytes("a\0b\0", 4);
  EXPECT_EQ(trov::ByteBuffer(bytes).view(), bytes);
}

}  // namespace
}  // namespace byte_buffer_test

namespace byte_buffer_test {
namespace {

// A source that counts what it is asked, to show every later growth and the
// one release go through it with the capacities it handed out.
struct Ledger {
  int resizes = 0;
  int releases = 0;
  std::size_t held = 0;
  std::size_t released_capacity = 0;
};
Ledger ledger;

void* ledger_resize(void* block, std::size_t old_capacity, std::size_t capacity) noexcept {
  ++ledger.resizes;
  // The buffer misreported its capacity (a new block has none), or asked for
  // an empty block, which a source need not have.
  if (old_capacity != (block != nullptr ? ledger.held : 0) || capacity == 0) return nullptr;
  ledger.held = capacity;
  return std::realloc(block, capacity);
}

void ledger_release(void* block, std::size_t capacity) noexcept {
  ++ledger.releases;
  ledger.released_capacity = capacity;
  std::free(block);
}

constexpr trov::ByteBuffer::BlockSource kLedger{ledger_resize, ledger_release};

TEST(ByteBuffer, RehomedContentKeepsItsBytesAndLaterGrowthUsesTheSource) {
  ledger = {};
  {
    trov::ByteBuffer buffer("heap bytes");
    buffer.rehome(kLedger, 64);
    EXPECT_EQ(buffer.view(), "heap bytes");
    EXPECT_GE(buffer.capacity(), 64U);
    std::string expected = "heap bytes";
    for (int i = 0; i < 2000; ++i) {
      buffer.append("0123456789");
      expected += "0123456789";
    }
    EXPECT_EQ(buffer.view(), expected);
    EXPECT_GT(ledger.resizes, 1);
    trov::ByteBuffer moved = std::move(buffer);
    EXPECT_EQ(moved.view(), expected);
    EXPECT_EQ(ledger.releases, 0);
  }
  EXPECT_EQ(ledger.releases, 1) << "released once, by the buffer that held it";
  EXPECT_EQ(ledger.released_capacity, ledger.held);
}

TEST(ByteBuffer, ReserveWithinTheCapacityAsksTheSourceForNothing) {
  ledger = {};
  trov::ByteBuffer buffer("x");
  buffer.rehome(kLedger, 64);
  const int resizes = ledger.resizes;
  buffer.reserve(64);
  buffer.reserve(10);
  EXPECT_EQ(ledger.resizes, resizes);
  EXPECT_EQ(buffer.capacity(), 64U);
}

// Rehoming keeps every byte, down to one and to none, and gives back the
// block it leaves, to the source it came from.
TEST(ByteBuffer, RehomeKeepsTheContentAndReleasesTheOldBlock) {
  ledger = {};
  trov::ByteBuffer empty;
  empty.rehome(kLedger, 0);
  EXPECT_GE(empty.capacity(), 1U) << "a block of its own, though the source has no empty ones";
  EXPECT_TRUE(empty.empty());
  trov::ByteBuffer one("1");
  one.rehome(kLedger, 1);
  EXPECT_EQ(one.view(), "1");
  ledger.releases = 0;
  one.rehome(kLedger, 8);
  EXPECT_EQ(one.view(), "1");
  EXPECT_EQ(ledger.releases, 1) << "the first block, given back";
}

TEST(ByteBuffer, MoveAssignmentReleasesTheBlockItReplaces) {
  ledger = {};
  trov::ByteBuffer target("old");
  target.rehome(kLedger, 16);
  target = trov::ByteBuffer("new");
  EXPECT_EQ(ledger.releases, 1);
  EXPECT_EQ(ledger.released_capacity, 16U);
  EXPECT_EQ(target.view(), "new");
}

TEST(ByteBuffer, RehomeFailsCleanlyWhenTheSourceHasNoBlock) {
  constexpr trov::ByteBuffer::BlockSource kEmpty{[](void*, std::size_t, std::size_t) noexcept -> void* { return nullptr; },
                                                  [](void*, std::size_t) noexcept {}};
  trov::ByteBuffer buffer("kept");
  EXPECT_THROW(buffer.rehome(kEmpty, 1 << 20), std::bad_alloc);
  EXPECT_EQ(buffer.view(), "kept");
}

}  // namespace
}  // namespace byte_buffer_test
