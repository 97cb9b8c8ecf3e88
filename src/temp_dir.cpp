#include "trov/temp_dir.hpp"

#include <mutex>
#include <set>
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
  if (current_janitor != nullptr) current_janitor->sweep_once(base.path, prefix);
  std::filesystem::path path;
  try {
    path = platform::make_unique_dir(base.path, prefix);
  } catch (const std::system_error& e) {
    const std::string origin = base.variable.empty() ? "the default" : "from " + base.variable;
    throw std::system_error(e.code(),
                            "cannot create a " + std::string(noun) + " in " + platform::path_text(base.path) + " (" + origin + ")");
  }
  const std::intptr_t mark = platform::mark_in_use(path);
  try {
    return TempDir(std::move(path), mark, noun);
  } catch (...) {
    static_cast<void>(platform::remove_tree(path));
    platform::end_mark(path, mark, true);
    throw;
  }
}

TempDir::TempDir(std::filesystem::path path, std::intptr_t mark, std::string_view noun)
    : path_(std::move(path)), mark_(mark), noun_(noun) {}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      mark_(std::exchange(other.mark_, platform::kNoMark)),
      noun_(std::move(other.noun_)),
      keep_(other.keep_) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    mark_ = std::exchange(other.mark_, platform::kNoMark);
    noun_ = std::move(other.noun_);
    keep_ = other.keep_;
  }
  return *this;
}

TempDir::~TempDir() { release(); }

void TempDir::release() noexcept {
  if (path_.empty()) return;
  const std::intptr_t mark = std::exchange(mark_, platform::kNoMark);
  // Kept, or gone: either way no sweep may take it.
  const std::error_code error = keep_ ? std::error_code() : platform::remove_tree(path_);
  if (!error) {
    platform::end_mark(path_, mark, true);
  } else if (current_janitor != nullptr) {
    current_janitor->hand_over(path_, mark, noun_, error);
  } else {
    // Still marked, but no longer held: a later sweep tries again.
    platform::end_mark(path_, mark, false);
  }
  path_.clear();
}

void remove_tree(const std::filesystem::path& path) noexcept { static_cast<void>(platform::remove_tree(path)); }

struct TempDirJanitor::State {
  struct Held {
    std::filesystem::path path;
    std::intptr_t mark;
    std::string noun;
    std::error_code error;
  };
  std::mutex mutex;
  std::set<std::pair<std::filesystem::path, std::string>> swept;
  std::vector<Held> held;
  std::vector<std::string> notes;
};

TempDirJanitor::TempDirJanitor() : state_(std::make_unique<State>()) {}

TempDirJanitor::~TempDirJanitor() {
  for (const State::Held& h : state_->held) platform::end_mark(h.path, h.mark, false);
}

TempDirJanitor::Scope::Scope(TempDirJanitor& janitor) noexcept : outer_(current_janitor) {
  current_janitor = &janitor;
}

TempDirJanitor::Scope::~Scope() { current_janitor = outer_; }

std::vector<std::string> TempDirJanitor::take_notes() {
  const std::lock_guard lock(state_->mutex);
  return std::exchange(state_->notes, {});
}

void TempDirJanitor::sweep_once(const std::filesystem::path& base, std::string_view prefix) noexcept {
  try {
    const std::lock_guard lock(state_->mutex);
    if (!state_->swept.emplace(base, prefix).second) return;
    platform::sweep_abandoned(base, prefix, [this](const std::filesystem::path& path, const std::error_code& error) {
      state_->notes.push_back("warning: cannot remove " + platform::path_text(path) +
                              ", which a run that has ended left: " + error.message());
    });
  } catch (...) {
    // Out of memory: a later run sweeps.
  }
}

void TempDirJanitor::hand_over(std::filesystem::path path, std::intptr_t mark, std::string noun,
                               std::error_code error) noexcept {
  try {
    const std::lock_guard lock(state_->mutex);
    state_->held.push_back({std::move(path), mark, std::move(noun), error});
  } catch (...) {
    platform::end_mark(path, mark, false);
  }
}

std::vector<std::string> TempDirJanitor::finish() noexcept {
  std::vector<State::Held> held;
  {
    const std::lock_guard lock(state_->mutex);
    held.swap(state_->held);
  }
  std::vector<std::string> lines;
  for (State::Held& h : held) {
    // The mark's own descriptor may be the one the removal needs.
    platform::end_mark(h.path, h.mark, false);
    const std::error_code error = platform::remove_tree(h.path);
    if (!error) platform::end_mark(h.path, platform::kNoMark, true);
    if (!error) continue;
    try {
      lines.push_back("warning: the " + h.noun + " " + platform::path_text(h.path) +
                      " is left behind: it could not be removed: " + error.message());
    } catch (...) {
      // Out of memory for the line: the directory is still there for a later sweep.
    }
  }
  return lines;
}

}  // namespace trov
