#include "trov/temp_dir.hpp"

#include <utility>

#include "platform.hpp"

namespace trov {

TempDir TempDir::create(std::string_view prefix) {
  const std::filesystem::path base = platform::temp_base().path;
  return TempDir(platform::make_unique_dir(base, prefix));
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
