// The benchmark binary: capture, decoding and whole-suite overhead, each
// beside its floor, closing with a table of the ratios.
//
//   trov_bench [--smoke] [Google Benchmark flags]
//
// --smoke runs every benchmark once on tiny inputs, to check they still work.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string_view>

#include "bench.hpp"

namespace bench {

const Results::Figures* Results::find(const std::string& name) const {
  for (const std::string& key : {name + "_median", name}) {
    if (const auto it = runs_.find(key); it != runs_.end()) return &it->second;
  }
  return nullptr;
}

void Results::add(const benchmark::BenchmarkReporter::Run& run) {
  if (run.error_occurred) return;
  if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate && run.aggregate_name != "median") return;
  Figures f{run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit), {}};
  for (const auto& [key, c] : run.counters) f.counters[key] = c.value;
  // By the registered name: without the "/iterations:1" or "/manual_time" decorations.
  std::string key = run.run_name.function_name;
  if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate) key += "_" + run.aggregate_name;
  runs_[key] = std::move(f);
}

std::optional<double> Results::seconds(const std::string& name) const {
  const Figures* f = find(name);
  return f != nullptr ? std::optional(f->seconds) : std::nullopt;
}

std::optional<double> Results::counter(const std::string& name, const std::string& counter) const {
  const Figures* f = find(name);
  if (f == nullptr) return std::nullopt;
  const auto it = f->counters.find(counter);
  return it != f->counters.end() ? std::optional(it->second) : std::nullopt;
}

std::string fixed(double value, int digits) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(digits);
  out << value;
  return out.str();
}

namespace {

// Shows runs as usual and keeps their figures for the ratio table.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(Results& results) : results_(results) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) results_.add(run);
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  Results& results_;
};

bool has_flag(const std::vector<char*>& args, std::string_view flag) {
  return std::any_of(args.begin(), args.end(), [&](const char* a) { return std::string_view(a).starts_with(flag); });
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  bench::Config config;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--smoke") == 0) {
      config.smoke = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  // Defaults that the command line may override: repeated, interleaved runs
  // whose medians feed the ratios; one short pass when smoke testing.
  static char min_time[] = "--benchmark_min_time=0.001";
  static char one_rep[] = "--benchmark_repetitions=1";
  static char reps[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  if (config.smoke) {
    if (!bench::has_flag(args, "--benchmark_min_time")) args.insert(args.begin() + 1, min_time);
    if (!bench::has_flag(args, "--benchmark_repetitions")) args.insert(args.begin() + 1, one_rep);
  } else {
    if (!bench::has_flag(args, "--benchmark_repetitions")) args.insert(args.begin() + 1, reps);
    if (!bench::has_flag(args, "--benchmark_enable_random_interleaving")) args.insert(args.begin() + 1, interleave);
    if (!bench::has_flag(args, "--benchmark_report_aggregates_only") &&
        !bench::has_flag(args, "--benchmark_display_aggregates_only")) {
      args.insert(args.begin() + 1, aggregates);
    }
  }
  int args_size = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&args_size, args.data());
  if (benchmark::ReportUnrecognizedArguments(args_size, args.data())) return 1;

  const bench::Module modules[] = {bench::capture_module(), bench::decode_module(), bench::suite_module()};
  for (const bench::Module& m : modules) m.register_benchmarks(config);

  bench::Results results;
  bench::CollectingReporter reporter(results);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::cout << "\nRatios (medians of this run" << (config.smoke ? ", smoke sizes: not meaningful" : "") << ")\n";
  for (const bench::Module& m : modules) m.print_ratios(results, std::cout);
  return 0;
}
