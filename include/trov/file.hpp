// Whole-file writes with errors that name the file.
#pragma once

#include <filesystem>
#include <string_view>

namespace trov {

// Creates or truncates `path` and writes exactly `bytes` to it; throws
// std::system_error naming the file when any step fails.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace trov
