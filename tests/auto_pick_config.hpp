// Where this build of the suite finds the tool under test. The values are
// generated per suite executable by CMake, so the suite itself is compiled
// once however many locations a build links it with.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace auto_pick::config {

// The quorl to run, or nothing when the suite was built without a location.
extern const std::optional<std::string_view> quorl_executable;

// The program and leading arguments that start quorl (empty: run it directly).
extern const std::span<const std::string_view> quorl_launcher;

}  // namespace auto_pick::config
