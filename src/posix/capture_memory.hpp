// Memory for captured output: the heap for small streams, pages of their
// own for floods.
#pragma once

#include "trov/byte_buffer.hpp"

namespace trov::platform {

// Returns room for the next read into `into`, growing it as a capture grows.
char* read_room(ByteBuffer& into);

}  // namespace trov::platform
