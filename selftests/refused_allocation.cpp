// The self-tests' operator new, in every usual form: malloc and free, with
// the standard's new-handler loop, but for the one size a test's child may
// have it refuse. Until then it costs every allocation one relaxed load.
#include "refused_allocation.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// What these news return is malloc's: g++, inlining a delete where it sees
// the new, would take its free for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace refused_allocation {
namespace {

// 0: nothing refused. Set only in a single-threaded child; atomic all the
// same, as every thread of the program reads it.
std::atomic<std::size_t> refused_bytes{0};

}  // namespace

bool refuse_allocations_of(std::size_t bytes) {
  refused_bytes.store(bytes, std::memory_order_relaxed);
  try {
    ::operator delete(::operator new(bytes));
  } catch (const std::bad_alloc&) {
    return true;
  }
  refused_bytes.store(0, std::memory_order_relaxed);
  return false;
}

}  // namespace refused_allocation

#if TROV_SELFTEST_OWN_NEW
namespace {

bool refused(std::size_t n) noexcept {
  const std::size_t bytes = refused_allocation::refused_bytes.load(std::memory_order_relaxed);
  return bytes != 0 && n == bytes;
}

void* allocate(std::size_t n, std::size_t alignment = 0) {
  if (refused(n)) throw std::bad_alloc();
  if (n == 0) n = 1;
  for (;;) {
    void* p = nullptr;
    if (alignment == 0) {
      p = std::malloc(n);
    } else if (::posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, n) != 0) {
      p = nullptr;
    }
    if (p != nullptr) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t n, std::size_t alignment = 0) noexcept {
  try {
    return allocate(n, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif
