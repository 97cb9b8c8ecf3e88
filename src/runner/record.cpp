/*
 * Gathers what a running test tells about its home, fixture and tool run, and turns it into the
 * rerun part of a failure report. A TestRecord is its thread's current record while it lives; the
 * note functions write to that record and do nothing when there is none. The home has to be noted
 * before the fixture, and both before the run, because each step uses what is stored so far.
 */
#include "runner/record.hpp"

#include <system_error>

#include "trov/file.hpp"
#include "trov/process.hpp"

namespace trov::test {
namespace {

// The record of the test running on this thread.
thread_local detail::TestRecord* current_record = nullptr;

}  // namespace

namespace detail {

// Remembers the record it displaces, so records nest like a stack: they must be destroyed in
// reverse order, on the thread that made them. The entry is held by reference and must outlive the
// record.
TestRecord::TestRecord(const Entry& entry, bool keep_failed) noexcept
    : entry_(entry), keep_failed_(keep_failed), outer_(current_record) {
  current_record = this;
}

TestRecord::~TestRecord() { current_record = outer_; }

Rerunning TestRecord::rerunning() const {
  Rerunning out;
  const std::string kit = path_to_text(home_) + ".kit";
  if (run_) {
#ifdef _WIN32
    out.script = cmd_script(*run_, kit);
#else
    out.script = sh_script(*run_);
#endif
  }
  std::error_code ec;
  // The error_code overload makes a failed lookup count as "no directory" instead of throwing. The
  // script set above is returned even when no home was kept.
  if (!keep_failed_ || home_.empty() || !std::filesystem::is_directory(home_, ec)) return out;
  out.kept_home = path_to_text(home_);
  if (!run_) return out;
  // A kit that cannot be written must not cost the report its script and home path, so the
  // exception becomes text. `kit` is set only after write_kit succeeds.
  try {
    write_kit(*run_, path_from_text(kit), current_process_id());
    out.kit = kit;
  } catch (const std::exception& e) {
    out.kit_error = e.what();
  }
  return out;
}

}  // namespace detail

void note_home(const std::filesystem::path& home) {
  if (current_record == nullptr) return;
  current_record->home_ = home;
  // Stored fixture paths are relative to the previous home and mean nothing under the new one.
  current_record->fixture_.clear();
}

void note_fixture(const std::filesystem::path& path, std::optional<FixtureText> content) {
  detail::TestRecord* record = current_record;
  if (record == nullptr || record->home_.empty()) return;
  // Compares the paths as text, without touching the disk. With home /t/h, /t/h/a/b gives "a/b",
  // while /t/x gives "../x" and is dropped below.
  std::filesystem::path relative = path.lexically_relative(record->home_);
  // Only what lies below the home goes into a fresh one.
  if (relative.empty() || *relative.begin() == "..") return;
  // A file written again replaces its earlier entry, so each path is listed once, with its latest
  // content.
  for (FixtureEntry& e : record->fixture_) {
    if (e.relative == relative) {
      e.content = std::move(content);
      return;
    }
  }
  record->fixture_.push_back({std::move(relative), std::move(content)});
}

void note_run(const Command& command) {
  detail::TestRecord* record = current_record;
  if (record == nullptr) return;
  // Replaces any earlier run, so the report covers the last one noted.
  record->run_ = Rerun{"the tool run of " + std::string(record->entry_.name), command, record->home_, record->fixture_};
}

bool keeps_failed_home() noexcept { return current_record != nullptr && current_record->keep_failed_; }

}  // namespace trov::test
