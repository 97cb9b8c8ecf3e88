// Allocations a test can make fail: the self-tests' program has an
// operator new of its own, which passes every allocation to malloc until a
// forked child of a test asks it to refuse one size, as a process out of
// memory would.
#pragma once

#include <cstddef>

namespace refused_allocation {

// From now on, every allocation of exactly `bytes` (more than 0) by
// operator new fails with std::bad_alloc, in this process: for a test's
// forked child, which has a single thread. False, and nothing refused,
// where this build's operator new is not the tests' own (a sanitizer's
// runtime keeps its own, with its checks of new and delete).
bool refuse_allocations_of(std::size_t bytes);

}  // namespace refused_allocation
