// The session-start hook of the reference quorl.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorl {

// What the hook prints and how it exits.
struct HookAnswer {
  int exit_code;
  std::string out;
  std::string err;
};

// What the hook reads besides its input.
struct HookContext {
  std::optional<std::filesystem::path> trov_home;
  bool handoff_child;
};

// Answers one hook input: auto-pick on a clean startup, nothing for a velin
// wrapper session or a handoff child, reorientation on clear.
[[nodiscard]] HookAnswer session_start(std::string_view input, const HookContext& context);

}  // namespace quorl
