// A growable byte buffer whose growth does not copy large contents.
#pragma once

#include <cstddef>
#include <string_view>

namespace trov {

// Owns a contiguous run of bytes; grows with realloc so that large blocks are
// remapped by the allocator instead of being copied and touched twice.
class ByteBuffer {
 public:
  // Where a buffer's block comes from, for a buffer that needs memory of its
  // own kind (the default is the C heap: realloc and free). Both functions
  // are called with the capacities the buffer asked for.
  struct BlockSource {
    // Grows `block` (null: makes a new one) from `old_capacity` to
    // `capacity` bytes, keeping its contents; null when it cannot.
    void* (*resize)(void* block, std::size_t old_capacity, std::size_t capacity) noexcept;
    // Gives back a block of `capacity` bytes.
    void (*release)(void* block, std::size_t capacity) noexcept;
  };

  ByteBuffer() noexcept = default;
  explicit ByteBuffer(std::string_view bytes);
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  // The bytes held.
  [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
  [[nodiscard]] const char* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  // Appends bytes at the end.
  void append(std::string_view bytes);

  // Returns writable room of at least `min_room` bytes after the content.
  [[nodiscard]] char* room(std::size_t min_room);

  // Marks `n` bytes written into the room as content.
  void commit(std::size_t n) noexcept { size_ += n; }

  // Ensures capacity for at least `n` bytes in all.
  void reserve(std::size_t n);

  // Moves the content into a new block of at least `n` bytes from `source`,
  // which then serves every later growth and the release; `source` must
  // outlive the buffer. Throws std::bad_alloc when the source has no block.
  void rehome(const BlockSource& source, std::size_t n);

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  const BlockSource* source_ = nullptr;  // null: the C heap
};

}  // namespace trov
