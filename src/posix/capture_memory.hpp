// Memory for captured output: the heap for small streams, pages of their
// own for floods.
#pragma once

#include "trov/byte_buffer.hpp"

namespace trov::platform {

// Grows `into`, whose room is used up, and returns room for the next read.
char* grown_room(ByteBuffer& into);

}  // namespace trov::platform
