#include "trov/temp_dir.hpp"

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "platform.hpp"

namespace trov {
namespace {

// The janitor of the innermost TempDirJanitor::Scope of this thread.
thread_local TempDirJanitor* current_janitor = nullptr;

}  // namespace

TempDir TempDir::create(std::string_view prefix, std::string_view noun) {
  const platform::TempBase base = platform::temp_base();
  try {
    return TempDir(current_janitor != nullptr ? current_janitor->make(base.path, prefix)
                                              : platform::make_unique_dir(base.path, prefix),
                   noun);
  } catch (const std::system_error& e) {
    const std::string origin = base.variable.empty() ? "the default" : "from " + base.variable;
    throw std::system_error(e.code(),
                            "cannot create a " + std::string(noun) + " in " + platform::path_text(base.path) + " (" + origin + ")");
  }
}

TempDir::TempDir(std::filesystem::path path, std::string_view noun) : path_(std::move(path)), noun_(noun) {}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), noun_(std::move(other.noun_)), keep_(other.keep_) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    noun_ = std::move(other.noun_);
    keep_ = other.keep_;
  }
  return *this;
}

TempDir::~TempDir() { release(); }

std::filesystem::path TempDir::keep() noexcept {
  keep_ = true;
  try {
    std::filesystem::path kit = path_;
    kit += std::string(platform::kKeptSuffix);
    std::error_code ec;
    std::filesystem::create_directory(kit, ec);
    if (ec) return {};
    std::filesystem::permissions(kit, std::filesystem::perms::owner_all, ec);
    return kit;
  } catch (...) {
    return {};
  }
}

void TempDir::release() noexcept {
  if (path_.empty() || keep_) return;
  if (const std::error_code error = platform::remove_tree(path_); error && current_janitor != nullptr) {
    current_janitor->hand_over(path_, noun_, error);
  }
  path_.clear();
}

void remove_tree(const std::filesystem::path& path) noexcept { static_cast<void>(platform::remove_tree(path)); }

struct TempDirJanitor::State {
  struct Held {
    std::filesystem::path path;
    std::string noun;
    std::error_code error;
  };
  std::mutex mutex;
  std::map<std::pair<std::filesystem::path, std::string>, platform::RunMark> marks;
  std::vector<Held> held;
  std::vector<std::string> notes;
};

TempDirJanitor::TempDirJanitor() : state_(std::make_unique<State>()) {}

TempDirJanitor::~TempDirJanitor() {
  for (const auto& [key, mark] : state_->marks) platform::end_run_mark(mark, false);
}

TempDirJanitor::Scope::Scope(TempDirJanitor& janitor) noexcept : outer_(current_janitor) {
  current_janitor = &janitor;
}

TempDirJanitor::Scope::~Scope() { current_janitor = outer_; }

std::vector<std::string> TempDirJanitor::take_notes() {
  const std::lock_guard lock(state_->mutex);
  return std::exchange(state_->notes, {});
}

std::filesystem::path TempDirJanitor::make(const std::filesystem::path& base, std::string_view prefix) {
  platform::RunMark* mark = nullptr;
  const std::lock_guard lock(state_->mutex);
  try {
    auto key = std::make_pair(base, std::string(prefix));
    if (const auto found = state_->marks.find(key); found != state_->marks.end()) {
      mark = &found->second;
    } else {
      platform::sweep_abandoned(base, prefix, [this](const std::filesystem::path& path, const std::error_code& error) {
        state_->notes.push_back("warning: cannot remove " + platform::path_text(path) +
                                ", which a run that has ended left: " + error.message());
      });
      mark = &state_->marks.emplace(std::move(key), platform::make_run_mark(base, prefix)).first->second;
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: unmarked, and so never swept.
    return platform::make_unique_dir(base, prefix);
  }
  // Under the lock: the mark records one name at a time.
  return platform::make_marked_dir(*mark, base, prefix);
}

void TempDirJanitor::hand_over(std::filesystem::path path, std::string noun, std::error_code error) noexcept {
  try {
    const std::lock_guard lock(state_->mutex);
    state_->held.push_back({std::move(path), std::move(noun), error});
  } catch (...) {
    // Out of memory: the directory stays, marked, for a later sweep.
  }
}

std::vector<std::string> TempDirJanitor::finish() noexcept {
  const std::lock_guard lock(state_->mutex);
  // The marks' own descriptors may be the ones the removals need; a sweep
  // that takes a mark meanwhile removes the same directories.
  for (auto& [key, mark] : state_->marks) {
    platform::end_run_mark(mark, false);
    mark.handle = -1;
  }
  std::vector<std::string> lines;
  bool all_gone = true;
  for (const State::Held& h : state_->held) {
    const std::error_code error = platform::remove_tree(h.path);
    if (!error) continue;
    all_gone = false;
    try {
      lines.push_back("warning: the " + h.noun + " " + platform::path_text(h.path) +
                      " is left behind: it could not be removed: " + error.message());
    } catch (...) {
      // Out of memory for the line: the directory is still there for a later sweep.
    }
  }
  state_->held.clear();
  // What stays keeps its mark, for a later run's sweep.
  if (all_gone) {
    for (const auto& [key, mark] : state_->marks) {
      if (const std::error_code error = platform::end_run_mark(mark, true)) {
        try {
          lines.push_back("warning: the run's mark " + platform::path_text(mark.file) +
                          " is left behind: it could not be removed: " + error.message());
        } catch (...) {
          // Out of memory for the line: the mark stays, for a later sweep.
        }
      }
    }
  }
  state_->marks.clear();
  return lines;
}

}  // namespace trov
