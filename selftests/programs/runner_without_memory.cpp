// A test program whose every allocation of kRefused bytes or more fails, as
// it does for a process out of memory; an argument that long is the first
// thing its runner cannot copy.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "trov/runner.hpp"

namespace {

constexpr std::size_t kRefused = 16U << 10U;

TROV_TEST(passes) {}

const trov::test::Entry kTable[] = {TROV_INTEGRATION_TEST_ENTRY(passes)};

}  // namespace

void* operator new(std::size_t size) {
  if (size >= kRefused) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) { return trov::test::main(kTable, argc, argv, {}); }
