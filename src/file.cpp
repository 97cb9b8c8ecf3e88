#include "trov/file.hpp"

#include "platform.hpp"

namespace trov {

void write_file(const std::filesystem::path& path, std::string_view bytes) { platform::write_file(path, bytes); }

}  // namespace trov
