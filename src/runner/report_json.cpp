// One JSON event per line, with libtest's event names and key order.
#include <nlohmann/json.hpp>

#include "runner/report.hpp"

namespace trov::test::detail {
namespace {

class JsonReporter final : public Reporter {
 public:
  JsonReporter(Sink& out, bool report_time, std::span<const ReportProperty> properties)
      : out_(out), report_time_(report_time), properties_(properties) {}

  void run_started(std::size_t count, std::optional<std::uint64_t> seed) override {
    nlohmann::ordered_json started{{"type", "suite"}, {"event", "started"}, {"test_count", count}};
    if (!properties_.empty()) {
      nlohmann::ordered_json properties = nlohmann::ordered_json::object();
      for (const ReportProperty& p : properties_) properties[std::string(p.name)] = p.value;
      started["properties"] = std::move(properties);
    }
    std::string text = started.dump() + '\n';
    if (seed) text += nlohmann::ordered_json{{"type", "suite"}, {"event", "shuffled"}, {"seed", *seed}}.dump() + '\n';
    out_.write(text);
  }

  void test_started(const Entry& e) override {
    out_.write(nlohmann::ordered_json{{"type", "test"}, {"event", "started"}, {"name", e.name}}.dump() + '\n');
  }

  void test_finished(const Result& r) override {
    if (r.outcome == Outcome::not_run) return;
    nlohmann::ordered_json event{{"type", "test"}, {"name", r.entry->name}};
    event["event"] = r.outcome == Outcome::ok        ? "ok"
                     : r.outcome == Outcome::failed  ? "failed"
                     : r.outcome == Outcome::ignored ? "ignored"
                                                     : "interrupted";
    if (report_time_ && r.outcome != Outcome::ignored) event["exec_time"] = r.seconds;
    if (r.outcome != Outcome::failed) {
      out_.write(event.dump() + '\n');
      return;
    }
    // The failure block may hold large evidence: it is escaped straight to
    // the output instead of into a copy.
    std::string head = event.dump();
    head.pop_back();
    out_.write(head + R"(,"stdout":")");
    write_json_escaped(out_, "---- " + std::string(r.entry->name) + " at " + location(*r.entry) + " ----\n");
    write_json_escaped(out_, r.message);
    out_.write("\\n\"");
    // Fields of their own, so that the failure block stays libtest's.
    const std::pair<const char*, const std::string*> fields[] = {{"reproduce", &r.rerun.script},
                                                                 {"kept_home", &r.rerun.kept_home},
                                                                 {"kit", &r.rerun.kit},
                                                                 {"kit_error", &r.rerun.kit_error}};
    for (const auto& [key, value] : fields) {
      if (value->empty()) continue;
      out_.write(std::string(",\"") + key + "\":\"");
      write_json_escaped(out_, *value);
      out_.write("\"");
    }
    out_.write("}\n");
  }

  void run_finished(const Summary& s) override {
    const Counts c = count(s.results);
    const bool ok = c.failed == 0 && !failed_as_a_run(s);
    nlohmann::ordered_json event{{"type", "suite"}, {"event", s.stopped ? "interrupted" : ok ? "ok" : "failed"}};
    if (s.stopped) event["cause"] = *s.stopped;
    if (s.empty) event[s.empty->fails ? "error" : "warning"] = s.empty->text;
    event["passed"] = c.passed;
    event["failed"] = c.failed;
    if (s.stopped) {
      event["interrupted"] = c.interrupted;
      event["not_run"] = c.not_run;
    }
    event["ignored"] = c.ignored;
    event["measured"] = 0;
    event["filtered_out"] = s.filtered_out;
    event["exec_time"] = s.seconds;
    out_.write(event.dump() + '\n');
  }

 private:
  Sink& out_;
  bool report_time_;
  std::span<const ReportProperty> properties_;
};

}  // namespace

std::string json_discovered_event(const Entry& e) {
  return nlohmann::ordered_json{{"type", "test"},
                                {"event", "discovered"},
                                {"name", e.name},
                                {"ignore", e.ignored},
                                {"source_path", e.position.file},
                                {"start_line", e.position.line},
                                {"start_col", e.position.column},
                                {"end_line", e.position.line},
                                {"end_col", e.position.end_column}}
             .dump() +
         '\n';
}

std::unique_ptr<Reporter> make_json_reporter(Sink& out, bool report_time, std::span<const ReportProperty> properties) {
  return std::make_unique<JsonReporter>(out, report_time, properties);
}

}  // namespace trov::test::detail
