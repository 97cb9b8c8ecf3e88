// What a running test tells the runner for its failure report: its home,
// the fixture it wrote there and its tool's run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runner/report.hpp"
#include "trov/runner.hpp"
#include "trov/script.hpp"

namespace trov::test::detail {

// The record of one test, which the note_* calls on its thread fill while
// it is the innermost on that thread.
class TestRecord {
 public:
  TestRecord(const Entry& entry, bool keep_failed) noexcept;
  TestRecord(const TestRecord&) = delete;
  TestRecord& operator=(const TestRecord&) = delete;
  ~TestRecord();

  // What the report of the test, failed, adds after its message; writes the
  // kit beside a kept home.
  [[nodiscard]] Rerunning rerunning() const;

 private:
  friend void test::note_home(const std::filesystem::path& home);
  friend void test::note_fixture(const std::filesystem::path& path, std::optional<FixtureText> content);
  friend void test::note_run(const Command& command);
  friend bool test::keeps_failed_home() noexcept;

  const Entry& entry_;
  bool keep_failed_;
  std::filesystem::path home_;
  std::vector<FixtureEntry> fixture_;
  std::optional<Rerun> run_;
  TestRecord* outer_;
};

}  // namespace trov::test::detail
