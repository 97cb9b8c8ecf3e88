// The growable byte buffer.
#include "trov/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
