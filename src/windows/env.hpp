// The process environment on Windows, beyond the seam: its whole block.
#pragma once

#include <string>
#include <vector>

namespace trov::platform {

// The process's environment block (GetEnvironmentStringsW) as WTF-8
// NAME=VALUE entries, in the block's order.
[[nodiscard]] std::vector<std::string> environment_block();

}  // namespace trov::platform
