// Line splitting against the plain reference splitter, position by position,
// walking with copies of the iterator to exercise the multi-pass guarantee.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lines_reference.hpp"
#include "trov/lines.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "lines_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> want = trov_ref::split_lines(text);
  const trov::Lines lines(text);

  std::size_t k = 0;
  auto previous = lines.end();
  for (auto it = lines.begin(); it != lines.end(); ++it, ++k) {
    check(k < want.size(), "more lines than the reference");
    check(it->data() == want[k].data() && it->size() == want[k].size(),
          "line differs from the reference");
    if (k > 0) {
      check(!(previous == it), "iterators at different lines compare equal");
      auto again = previous;
      check(++again == it, "advancing a copy does not reach the same line");
    }
    previous = it;
  }
  check(k == want.size(), "fewer lines than the reference");
  return 0;
}
