/*
 * Forwards file writing and path-to-text conversion to the platform layer, keeping system
 * differences out of the public interface.
 */
#include "trov/file.hpp"

#include "platform.hpp"

namespace trov {

void write_file(const std::filesystem::path& path, std::string_view bytes) { platform::write_file(path, bytes); }

std::string path_to_text(const std::filesystem::path& path) { return platform::path_text(path); }

std::filesystem::path path_from_text(std::string_view text) { return platform::text_path(text); }

}  // namespace trov
