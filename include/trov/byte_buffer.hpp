// A growable byte buffer whose growth does not copy large contents.
#pragma once

#include <cstddef>
#include <string_view>

namespace trov {

// Owns a contiguous run of bytes; grows with realloc so that large blocks are
// remapped by the allocator instead of being copied and touched twice.
class ByteBuffer {
 public:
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

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace trov
