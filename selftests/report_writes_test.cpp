// A report that does not arrive whole fails the run: every form of it, cut
// at its first write, at one in the middle or at its last one, by a full
// device, a file-size limit or a closed stream, gives 101 and says on
// standard error that the report could not be written and why, even when
// every test passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "os_text.hpp"
#include "suite_runs.hpp"
#include "suite_scene.hpp"
#include "system.hpp"
#include "trov/file.hpp"
#include "trov/process.hpp"

namespace report_writes_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct Form {
  const char* name;
  std::vector<std::string> args;
};

// Where the report breaks: a full device or a closed stream from its first
// write on; a file-size limit at the first write, in the middle, or inside
// the last write.
enum class Cut { full_device, closed, limit_first, limit_middle, limit_last };

const char* cut_name(Cut c) {
  switch (c) {
    case Cut::full_device: return "full_device";
    case Cut::closed: return "closed";
    case Cut::limit_first: return "limit_first";
    case Cut::limit_middle: return "limit_middle";
    case Cut::limit_last: return "limit_last";
  }
  return "";
}

// Room enough under the file-size limit for everything else the suite
// writes (the clear test's fixture, the run's mark), so that only the
// report meets the limit: it is appended to a log that already ends where
// the report is to be cut.
constexpr std::size_t kLimit = 1 << 16;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole report of a passing run in `form`, as a file takes it.
std::string whole_report(const selftest::Scene& scene, const Form& form) {
  const fs::path file = scene.reports.path() / "whole";
  trov::Command command = scene.suite("correct", SUITE_WITH_FAKE, selftest::probe_exec({"--stdout", file.string()}));
  for (const std::string& a : form.args) command.arg(a);
  const trov::Output output = trov::run(command);
  EXPECT_EQ(output.status, trov::ExitStatus::exited(0)) << output.err.view();
  return read_all(file);
}

// How many bytes of `report` to let through so that the cut falls inside
// its last write: the last line, with the line feeds after it, is a part of
// that write in every form, and its middle is clear of the few bytes a
// run's times may add or take.
std::size_t inside_last_write(const std::string& report) {
  std::size_t end = report.find_last_not_of('\n');
  if (end == std::string::npos) return 0;
  const std::size_t begin = report.find_last_of('\n', end);
  const std::size_t line = begin == std::string::npos ? 0 : begin + 1;
  return line + (report.size() - line) / 2;
}

void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }
void PrintTo(Cut c, std::ostream* os) { *os << cut_name(c); }

class ReportCut : public ::testing::TestWithParam<std::tuple<Form, Cut>> {};

TEST_P(ReportCut, FailsTheRunSayingWhy) {
  const auto& [form, cut] = GetParam();
  const selftest::Scene scene;
  std::vector<std::string> setup;
  int reason = 0;
  std::size_t through = 0;
  fs::path log;
  switch (cut) {
    case Cut::full_device:
      if (const std::string why = selftest::no_dev_full(); !why.empty()) GTEST_SKIP() << why;
      setup = {"--stdout", "/dev/full"};
      reason = ENOSPC;
      break;
    case Cut::closed:
      setup = {"--close", "1"};
      reason = EBADF;
      break;
    case Cut::limit_first:
    case Cut::limit_middle:
    case Cut::limit_last: {
      const std::string whole = whole_report(scene, form);
      ASSERT_GT(whole.size(), 2U);
      through = cut == Cut::limit_first ? 0 : cut == Cut::limit_middle ? whole.size() / 2 : inside_last_write(whole);
      ASSERT_LT(through, whole.size());
      log = scene.reports.path() / "job.log";
      trov::write_file(log, std::string(kLimit - through, 'x'));
      setup = {"--rlimit", "fsize=" + std::to_string(kLimit), "--append", "1", log.string()};
      reason = EFBIG;
      break;
    }
  }
  trov::Command command = scene.suite("correct", SUITE_WITH_FAKE, selftest::probe_exec(setup));
  for (const std::string& a : form.args) command.arg(a);
  const trov::Output output = trov::run(command);
  EXPECT_EQ(output.status, trov::ExitStatus::exited(101)) << output.err.view();
  EXPECT_THAT(output.err.view(), HasSubstr("cannot write the report to standard output: " + selftest::os_text(reason)));
  EXPECT_THAT(output.err.view(), ::testing::StartsWith("error: "));
  if (!log.empty()) {
    // Every byte up to the limit was written: nothing was dropped quietly.
    EXPECT_EQ(fs::file_size(log), kLimit);
  }
  scene.expect_no_home_left();
}

const Form kForms[] = {
    {"pretty", {}},
    {"terse", {"-q"}},
    {"json", {"--format", "json"}},
    {"junit", {"--format", "junit"}},
    {"list", {"--list"}},
    {"list_json", {"--list", "--format", "json"}},
    {"help", {"--help"}},
};

INSTANTIATE_TEST_SUITE_P(
    ReportOutput, ReportCut,
    ::testing::Combine(::testing::ValuesIn(kForms),
                       ::testing::Values(Cut::full_device, Cut::closed, Cut::limit_first, Cut::limit_middle,
                                         Cut::limit_last)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + cut_name(std::get<1>(info.param));
    });

// The --junit file cut in its middle or inside its last write, while the
// console report is whole: the run fails naming the file.
class JunitFileCut : public ::testing::TestWithParam<Cut> {};

TEST_P(JunitFileCut, FailsTheRunNamingTheFile) {
  const selftest::Scene scene;
  const fs::path junit = scene.reports.path() / "report.xml";
  trov::Command measure = scene.suite("correct");
  measure.arg("--junit").arg(junit.string());
  ASSERT_EQ(trov::run(measure).status, trov::ExitStatus::exited(0));
  const std::string whole = read_all(junit);
  const std::size_t through = GetParam() == Cut::limit_middle ? whole.size() / 2 : inside_last_write(whole);
  trov::Command command =
      scene.suite("correct", SUITE_WITH_FAKE, selftest::probe_exec({"--rlimit", "fsize=" + std::to_string(through)}));
  command.arg("--junit").arg(junit.string());
  const trov::Output output = trov::run(command);
  EXPECT_EQ(output.status, trov::ExitStatus::exited(101));
  EXPECT_THAT(output.out.view(), HasSubstr("test result: ok. 4 passed;"));
  EXPECT_EQ(output.err.view(),
            "error: cannot write the JUnit report file " + junit.string() + ": " + selftest::os_text(EFBIG) + "\n");
  EXPECT_EQ(fs::file_size(junit), through);
  scene.expect_no_home_left();
}

INSTANTIATE_TEST_SUITE_P(ReportOutput, JunitFileCut, ::testing::Values(Cut::limit_middle, Cut::limit_last),
                         [](const auto& info) { return std::string(cut_name(info.param)); });

}  // namespace
}  // namespace report_writes_test
