/*
 * Owns one growable block of bytes that comes either from the C heap or from a BlockSource. An
 * append flows through room, which picks a capacity, and reserve, which gets the memory. source_
 * decides who resizes and frees the block, so it has to move together with data_.
 */
#include "trov/byte_buffer.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace trov {

ByteBuffer::ByteBuffer(std::string_view bytes) { append(bytes); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      source_(std::exchange(other.source_, nullptr)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

// Leaves the fields pointing at the freed block, so a caller must overwrite them at once or be the
// destructor.
void ByteBuffer::release() noexcept {
  if (source_ != nullptr) {
    if (data_ != nullptr) source_->release(data_, capacity_);
  } else {
    std::free(data_);
  }
}

void ByteBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  // realloc, not malloc+memcpy: glibc moves mmapped blocks with mremap.
  void* grown = source_ != nullptr ? source_->resize(data_, capacity_, n) : std::realloc(data_, n);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = n;
}

void ByteBuffer::rehome(const BlockSource& source, std::size_t n) {
  if (n < size_) n = size_;
  if (n == 0) n = 1;
  void* block = source.resize(nullptr, 0, n);
  if (block == nullptr) throw std::bad_alloc();
  // The copy must precede release(), which frees the bytes being read.
  if (size_ > 0) std::memcpy(block, data_, size_);
  release();
  data_ = static_cast<char*>(block);
  capacity_ = n;
  source_ = &source;
}

char* ByteBuffer::room(std::size_t min_room) {
  // Subtracting avoids the overflow that size_ + min_room could hit. With capacity 4096, size 4000
  // and 200 wanted, 96 is too little and capacity doubles to 8192; an empty buffer asked for 5000
  // gets exactly 5000.
  if (capacity_ - size_ < min_room) {
    std::size_t want = capacity_ < 4096 ? 4096 : capacity_ * 2;
    if (want - size_ < min_room) want = size_ + min_room;
    reserve(want);
  }
  return data_ + size_;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

}  // namespace trov
