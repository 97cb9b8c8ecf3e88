// Lossy UTF-8 decoding against the plain reference decoder: same output, same
// valid prefix, no copy for well-formed input, and always well-formed output.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "trov/byte_buffer.hpp"
#include "trov/utf8.hpp"
#include "utf8_reference.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "utf8_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t prefix = trov_ref::valid_prefix(in);
  check(trov::utf8_valid_prefix(in) == prefix, "utf8_valid_prefix differs from the reference");
  check(trov::is_valid_utf8(in) == (prefix == size), "is_valid_utf8 differs from the reference");

  trov::ByteBuffer buffer(in);
  const char* const original = buffer.data();
  const trov::ByteBuffer out = trov::decode_utf8_lossy(std::move(buffer));
  check(out.view() == trov_ref::decode_lossy(in), "decode_utf8_lossy differs from the reference");
  if (prefix == size) check(out.data() == original, "well-formed input was copied");
  check(trov::is_valid_utf8(out.view()), "decoded output is not well-formed");
  return 0;
}
