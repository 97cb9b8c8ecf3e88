#include "posix/capture_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include "posix/config.hpp"

#include <cstddef>
#include <new>

namespace trov::platform {
namespace {

constexpr std::size_t kReadRoom = std::size_t{64} << 10U;
constexpr std::size_t kMinReadRoom = std::size_t{4} << 10U;
// Past this much output a stream is taken for a flood and moves to pages
// of its own (below), starting with kFloodReserve of address space: room
// not yet read into costs no memory. Moving early copies little; measured
// here, 256 KiB beat both 128 KiB and 1 MiB for 1 to 64 MiB streams.
constexpr std::size_t kFloodStart = std::size_t{256} << 10U;
constexpr std::size_t kFloodReserve = std::size_t{64} << 20U;

#if TROV_HAVE_MREMAP

std::size_t whole_pages(std::size_t n) noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// A flood's block: one private mapping, grown by mremap, which moves pages
// and never copies them, and advised as a whole to use transparent huge
// pages: one fault and one zeroing per 2 MiB instead of 512 faults, the
// main cost of capturing a flood. Advising the whole mapping keeps it a
// single area that mremap can move (glibc's own mapped blocks cannot be
// advised whole, and a split area makes mremap fail). A refused advice
// only costs speed.
void* flood_resize(void* block, std::size_t old_capacity, std::size_t capacity) noexcept {
  const std::size_t length = whole_pages(capacity);
  void* grown = block == nullptr
                    ? ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : ::mremap(block, whole_pages(old_capacity), length, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return nullptr;
#if TROV_HAVE_MADV_HUGEPAGE
  ::madvise(grown, length, MADV_HUGEPAGE);
#endif
  return grown;
}

void flood_release(void* block, std::size_t capacity) noexcept { ::munmap(block, whole_pages(capacity)); }

constexpr ByteBuffer::BlockSource kFloodPages{flood_resize, flood_release};
#endif

}  // namespace

// Room for the next read: what is left while that is a fair amount (so
// the read that finds the end of a small output grows nothing), else
// doubling on the heap while the stream is small, then flood pages.
char* read_room(ByteBuffer& into) {
  const std::size_t left = into.capacity() - into.size();
  if (left >= kMinReadRoom) return into.room(left);
#if TROV_HAVE_MREMAP
  if (into.size() + kReadRoom > kFloodStart && into.capacity() < kFloodReserve) {
    try {
      into.rehome(kFloodPages, kFloodReserve);
    } catch (const std::bad_alloc&) {
      // No address space for a flood mapping (say, under ulimit -v): the
      // heap still serves, only slower.
    }
  }
#else
  // Without mremap a flood grows on the heap, where realloc may still move
  // large blocks without copying them.
  static_cast<void>(kFloodStart);
  static_cast<void>(kFloodReserve);
#endif
  return into.room(kReadRoom);
}

}  // namespace trov::platform
