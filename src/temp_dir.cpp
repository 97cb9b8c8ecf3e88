#include "trov/temp_dir.hpp"

#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform.hpp"

namespace trov {
namespace {

// Where temporary directories go, and the variable that named it (empty for
// the default).
struct TempBase {
  std::filesystem::path path;
  std::string variable;
};

// The rule of libstdc++'s temp_directory_path on POSIX systems, except that an
// empty variable counts as unset; made absolute so the path stays valid when
// the working directory changes.
TempBase temp_base() {
  for (const char* name : std::array{"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const std::optional<std::string> value = platform::get_env(name);
    if (!value || value->empty()) continue;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(*value, ec);
    return {ec ? std::filesystem::path(*value) : std::move(absolute), name};
  }
  return {"/tmp", {}};
}

}  // namespace

TempDir TempDir::create(std::string_view prefix, std::string_view noun) {
  const TempBase base = temp_base();
  try {
    return TempDir(platform::make_unique_dir(base.path, prefix));
  } catch (const std::system_error& e) {
    const std::string origin = base.variable.empty() ? "the default" : "from " + base.variable;
    throw std::system_error(e.code(),
                            "cannot create a " + std::string(noun) + " in " + base.path.string() + " (" + origin + ")");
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
