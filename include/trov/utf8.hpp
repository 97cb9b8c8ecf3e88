// Lossy UTF-8 decoding that substitutes maximal ill-formed subparts.
#pragma once

#include <cstddef>
#include <string_view>

#include "trov/byte_buffer.hpp"

namespace trov {

// Returns the length of the longest prefix of `bytes` that is well-formed UTF-8.
[[nodiscard]] std::size_t utf8_valid_prefix(std::string_view bytes) noexcept;

// Tells whether `bytes` is well-formed UTF-8 as a whole.
[[nodiscard]] inline bool is_valid_utf8(std::string_view bytes) noexcept {
  return utf8_valid_prefix(bytes) == bytes.size();
}

// Decodes `bytes`, replacing each maximal ill-formed subsequence with one
// U+FFFD; well-formed input is handed back as the same buffer, not copied.
[[nodiscard]] ByteBuffer decode_utf8_lossy(ByteBuffer bytes);

}  // namespace trov
