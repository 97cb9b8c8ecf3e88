// Whole-file writes with errors that name the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trov {

// Creates or truncates `path` and writes exactly `bytes` to it; throws
// std::system_error naming the file when any step fails.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A path as the library's text, the form env_set and Command take: its bytes
// on POSIX; on Windows its UTF-16 as UTF-8 (WTF-8 for an unpaired surrogate),
// whatever the ANSI code page. Lossless.
[[nodiscard]] std::string path_to_text(const std::filesystem::path& path);

// The path the library's text names; the inverse of path_to_text. On Windows
// throws std::system_error when `text` is not UTF-8 (WTF-8).
[[nodiscard]] std::filesystem::path path_from_text(std::string_view text);

}  // namespace trov
