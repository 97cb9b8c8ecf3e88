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
  if (block != nullptr && old_capacity != ledger.held) return nullptr;  // the buffer misreported its capacity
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

TEST(ByteBuffer, RehomeFailsCleanlyWhenTheSourceHasNoBlock) {
  constexpr trov::ByteBuffer::BlockSource kEmpty{[](void*, std::size_t, std::size_t) noexcept -> void* { return nullptr; },
                                                  [](void*, std::size_t) noexcept {}};
  trov::ByteBuffer buffer("kept");
  EXPECT_THROW(buffer.rehome(kEmpty, 1 << 20), std::bad_alloc);
  EXPECT_EQ(buffer.view(), "kept");
}

}  // namespace
}  // namespace byte_buffer_test
