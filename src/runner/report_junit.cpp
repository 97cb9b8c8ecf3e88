// The JUnit XML document, on standard output or in the --junit file.
#include "runner/report.hpp"

namespace trov::test::detail {
namespace {

std::string seconds(double s) { return fixed_point(s, 3); }

std::string escaped(std::string_view text) {
  StringSink s;
  write_xml_escaped(s, text, true);
  return s.text();
}

class JunitReporter final : public Reporter {
 public:
  JunitReporter(Sink& out, std::string_view suite) : out_(out), suite_(suite) {}
  void run_started(std::size_t /*count*/, std::optional<std::uint64_t> /*seed*/) override {}
  void test_finished(const Result& /*r*/) override {}
  void run_finished(const Summary& s) override { write_junit(out_, suite_, s); }

 private:
  Sink& out_;
  std::string_view suite_;
};

}  // namespace

void write_junit(Sink& out, std::string_view suite, const Summary& summary) {
  const Counts c = count(summary.results);
  const std::string name = escaped(suite);
  out.write(R"(<?xml version="1.0" encoding="UTF-8"?>)"
            "\n<testsuites>\n"
            R"(<testsuite name=")" + name + R"(" package=")" + name + R"(" id="0" errors=")" +
            std::to_string(c.interrupted) + R"(" failures=")" + std::to_string(c.failed) + R"(" tests=")" +
            std::to_string(summary.results.size()) + R"(" skipped=")" + std::to_string(c.ignored + c.not_run) +
            R"(" time=")" + seconds(summary.seconds) + "\">\n");
  // What the run tested, and what was said of a selection of no test.
  std::string properties;
  for (const ReportProperty& p : summary.properties) {
    properties += R"(<property name=")" + escaped(p.name) + R"(" value=")" + escaped(p.value) + "\"/>\n";
  }
  if (summary.empty) {
    properties += std::string(R"(<property name=")") + (summary.empty->fails ? "error" : "warning") +
                  R"(" value=")" + escaped(summary.empty->text) + "\"/>\n";
  }
  if (!properties.empty()) out.write("<properties>\n" + properties + "</properties>\n");
  for (const Result& r : summary.results) {
    std::string head = R"(<testcase classname=")" + name + R"(" name=")" + escaped(r.entry->name) + R"(" file=")" +
                       escaped(r.entry->position.file) + R"(" line=")" + std::to_string(r.entry->position.line) +
                       R"(" time=")" + seconds(r.seconds) + '"';
    const std::string cause = summary.stopped.value_or("the run was stopped");
    switch (r.outcome) {
      case Outcome::ok: out.write(head + "/>\n"); break;
      case Outcome::ignored: out.write(head + "><skipped/></testcase>\n"); break;
      case Outcome::not_run:
        out.write(head + R"(><skipped message="not run: )" + escaped(cause) + "\"/></testcase>\n");
        break;
      case Outcome::interrupted:
        out.write(head + R"(><error type="interrupted" message=")" + escaped(cause) + "\"/></testcase>\n");
        break;
      case Outcome::failed: {
        const std::string_view message = r.message;
        out.write(head + R"(><failure type="assert" message=")" + escaped(headline(message)) +
                  "\">");
        write_xml_escaped(out, location(*r.entry) + '\n', false);
        write_xml_escaped(out, message, false);
        write_xml_escaped(out, rerun_text(r.rerun), false);
        out.write("</failure></testcase>\n");
        break;
      }
    }
  }
  out.write("</testsuite>\n</testsuites>\n");
}

std::unique_ptr<Reporter> make_junit_reporter(Sink& out, std::string_view suite) {
  return std::make_unique<JunitReporter>(out, suite);
}

}  // namespace trov::test::detail
