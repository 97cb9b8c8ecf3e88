#include "trov/temp_dir.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "platform.hpp"

namespace trov {
TempDir TempDir::create(std::string_view prefix, std::string_view noun) {
  const platform::TempBase base = platform::temp_base();
  try {
    return TempDir(platform::make_unique_dir(base.path, prefix));
  } catch (const std::system_error& e) {
    const std::string origin = base.variable.empty() ? "the default" : "from " + base.variable;
    throw std::system_error(e.code(),
                            "cannot create a " + std::string(noun) + " in " + platform::path_text(base.path) + " (" + origin + ")");
  }
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) remove_tree(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

void remove_tree(const std::filesystem::path& path) noexcept { platform::remove_tree(path); }

}  // namespace trov
