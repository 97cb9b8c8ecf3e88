// The report for people: one line (pretty) or one character (terse) per
// test, then the failures, what an interruption cut short, and the result.
#include "runner/report.hpp"

namespace trov::test::detail {
namespace {

std::string fixed(double s, int digits) { return fixed_point(s, digits) + 's'; }

class HumanReporter final : public Reporter {
 public:
  HumanReporter(Sink& out, bool terse, bool color, bool report_time)
      : out_(out), terse_(terse), color_(color), report_time_(report_time) {}

  void run_started(std::size_t count, std::optional<std::uint64_t> seed) override {
    std::string text;
    if (seed) text += "shuffle seed: " + std::to_string(*seed) + '\n';
    text += "\nrunning " + std::to_string(count) + (count == 1 ? " test" : " tests") + '\n';
    out_.write(text);
  }

  void test_finished(const Result& r) override {
    if (r.outcome == Outcome::not_run) return;
    if (terse_) {
      const char* mark = r.outcome == Outcome::ok       ? "."
                         : r.outcome == Outcome::failed ? "F"
                         : r.outcome == Outcome::ignored ? "i"
                                                         : "I";
      std::string text = paint(mark, r.outcome);
      if (++terse_column_ % 88 == 0) text += '\n';
      out_.write(text);
      return;
    }
    std::string text = "test " + std::string(r.entry->name) + " ... " + paint(word(r.outcome), r.outcome);
    if (report_time_ && r.outcome != Outcome::ignored) text += " <" + fixed(r.seconds, 3) + '>';
    out_.write(text + '\n');
  }

  void run_finished(const Summary& s) override {
    if (terse_) out_.write("\n");
    const std::vector<const Result*> failed = sorted_failures(s.results);
    if (!failed.empty()) {
      out_.write("\nfailures:\n\n");
      for (const Result* r : failed) {
        write_failure_block(out_, *r);
        if (const std::string rerun = rerun_text(r->rerun); !rerun.empty()) out_.write(rerun);
        out_.write("\n");
      }
      std::string names = "failures:\n";
      for (const Result* r : failed) names += "    " + std::string(r->entry->name) + '\n';
      out_.write(names);
    }
    const Counts c = count(s.results);
    std::string text;
    if (s.stopped) {
      text += '\n' + *s.stopped + '\n';
      text += list("tests ended:\n", s.results, Outcome::interrupted);
      text += list("tests not run:\n", s.results, Outcome::not_run);
    }
    const bool ok = failed.empty() && !failed_as_a_run(s);
    text += "\ntest result: " + paint(ok ? "ok" : "FAILED", ok ? Outcome::ok : Outcome::failed) + ". " +
            std::to_string(c.passed) + " passed; " + std::to_string(c.failed) + " failed; ";
    if (s.stopped) {
      text += std::to_string(c.interrupted) + " interrupted; " + std::to_string(c.not_run) + " not run; ";
    }
    text += std::to_string(c.ignored) + " ignored; 0 measured; " + std::to_string(s.filtered_out) +
            " filtered out; finished in " + fixed(s.seconds, 2) + "\n\n";
    out_.write(text);
  }

 private:
  static const char* word(Outcome o) {
    switch (o) {
      case Outcome::ok: return "ok";
      case Outcome::failed: return "FAILED";
      case Outcome::ignored: return "ignored";
      case Outcome::interrupted: return "interrupted";
      case Outcome::not_run: break;
    }
    return "not run";
  }

  static std::string list(std::string_view heading, const std::vector<Result>& results, Outcome which) {
    std::string text;
    for (const Result& r : results) {
      if (r.outcome == which) text += "    " + std::string(r.entry->name) + '\n';
    }
    return text.empty() ? text : std::string(heading) + text;
  }

  [[nodiscard]] std::string paint(std::string_view text, Outcome outcome) const {
    if (!color_) return std::string(text);
    const char* code = outcome == Outcome::ok ? "\x1b[32m" : outcome == Outcome::ignored ? "\x1b[33m" : "\x1b[31m";
    return code + std::string(text) + "\x1b[0m";
  }

  Sink& out_;
  bool terse_;
  bool color_;
  bool report_time_;
  std::size_t terse_column_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> make_human_reporter(Sink& out, bool terse, bool color, bool report_time) {
  return std::make_unique<HumanReporter>(out, terse, color, report_time);
}

}  // namespace trov::test::detail
