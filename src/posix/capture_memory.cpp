#include "posix/capture_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include "posix/config.hpp"

#include <cstddef>
#include <cstring>
#include <new>

namespace trov::platform {
namespace {

constexpr std::size_t kReadRoom = std::size_t{64} << 10U;
// Past this much output a stream is taken for a flood and moves to pages
// of its own (below), starting with kFloodReserve of address space: room
// not yet read into costs no memory. Moving early copies little; measured
// here, 256 KiB beat both 128 KiB and 1 MiB for 1 to 64 MiB streams.
constexpr std::size_t kFloodStart = std::size_t{256} << 10U;
constexpr std::size_t kFloodReserve = std::size_t{64} << 20U;

std::size_t whole_pages(std::size_t n) noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

void* map_pages(std::size_t length) noexcept {
  void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

#if TROV_HAVE_MREMAP

// A flood's block: one private mapping, grown by mremap, which moves pages
// and never copies them, and advised as a whole to use transparent huge
// pages: one fault and one zeroing per 2 MiB instead of 512 faults, the
// main cost of capturing a flood. Advising the whole mapping keeps it a
// single area that mremap can move (glibc's own mapped blocks cannot be
// advised whole, and a split area makes mremap fail). A refused advice
// only costs speed.
void* flood_resize(void* block, std::size_t old_capacity, std::size_t capacity) noexcept {
  const std::size_t length = whole_pages(capacity);
  void* grown = block == nullptr ? map_pages(length)
                                 : ::mremap(block, whole_pages(old_capacity), length, MREMAP_MAYMOVE);
  if (grown == nullptr || grown == MAP_FAILED) return nullptr;
#if TROV_HAVE_MADV_HUGEPAGE
  ::madvise(grown, length, MADV_HUGEPAGE);
#endif
  return grown;
}

#else

// Without mremap, a flood's block is a mapping of kFloodReserve: a page
// costs nothing until it is read into, so a flood up to that size fills it
// and never moves. On the heap instead, how often realloc copies depends on
// the allocator's state (glibc copies blocks below its mmap threshold, which
// it raises each time a large block is freed). Past the reserve, the block
// moves to a mapping twice as large; the content fills the old one then.
void* flood_resize(void* block, std::size_t old_capacity, std::size_t capacity) noexcept {
  void* grown = map_pages(whole_pages(capacity));
  if (grown != nullptr && block != nullptr) {
    std::memcpy(grown, block, old_capacity);
    ::munmap(block, whole_pages(old_capacity));
  }
  return grown;
}

#endif

void flood_release(void* block, std::size_t capacity) noexcept { ::munmap(block, whole_pages(capacity)); }

constexpr ByteBuffer::BlockSource kFloodPages{flood_resize, flood_release};

}  // namespace

// Grows a full buffer for the next read: doubling on the heap while the
// stream is small, then flood pages.
char* grown_room(ByteBuffer& into) {
  if (into.size() + kReadRoom > kFloodStart && into.capacity() < kFloodReserve) {
    try {
      into.rehome(kFloodPages, kFloodReserve);
    } catch (const std::bad_alloc&) {
      // No address space for a flood mapping (say, under ulimit -v): the
      // heap still serves, only slower.
    }
  }
  return into.room(kReadRoom);
}

}  // namespace trov::platform
