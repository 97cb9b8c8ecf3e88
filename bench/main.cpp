// The benchmark binary: capture, decoding and whole-suite overhead, each
// beside its floor, closing with a table of the ratios.
//
//   trov_bench [--smoke] [Google Benchmark flags]
//
// --smoke runs every benchmark once on tiny inputs, to check they still work.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <numeric>
#include <random>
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
  if (run.error_occurred) {
    failed_ = true;
    return;
  }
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

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double peer_seconds(const std::string& command) {
  FILE* peer = ::popen(command.c_str(), "r");
  if (peer == nullptr) return -1.0;
  double seconds = -1;
  const bool read = std::fscanf(peer, "%lf", &seconds) == 1;
  return ::pclose(peer) == 0 && read ? seconds : -1.0;
}

void run_paired(benchmark::State& state, const std::vector<Contender>& contenders) {
  for (const Contender& c : contenders) {
    if (c.run() < 0) {
      state.SkipWithError((c.name + " failed").c_str());
      return;
    }
  }
  std::vector<std::vector<double>> times(contenders.size());
  std::vector<std::size_t> order(contenders.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::mt19937 shuffler(20261216);
  for (auto _ : state) {
    double total = 0;
    std::shuffle(order.begin(), order.end(), shuffler);
    for (const std::size_t i : order) {
      const double seconds = contenders[i].run();
      if (seconds < 0) {
        state.SkipWithError((contenders[i].name + " failed").c_str());
        return;
      }
      times[i].push_back(seconds);
      total += seconds;
    }
    state.SetIterationTime(total);
  }
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  if (times[0].empty()) return;
  for (std::size_t i = 0; i < contenders.size(); ++i) {
    state.counters[contenders[i].name + "_ms"] = median(times[i]) * 1e3;
    if (i == 0) continue;
    // Ratios round by round: a drift of the machine moves both sides.
    std::vector<double> ratios;
    ratios.reserve(times[i].size());
    for (std::size_t r = 0; r < times[i].size(); ++r) ratios.push_back(times[i][r] / times[0][r]);
    state.counters[contenders[i].name + "_over_" + contenders[0].name] = median(std::move(ratios));
  }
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
  // Defaults that the command line may override: repeated runs whose
  // medians feed the ratios (contenders that are compared are paired within
  // one benchmark, so no interleaving is needed); one short pass when smoke testing.
  static char min_time[] = "--benchmark_min_time=0.001";
  static char one_rep[] = "--benchmark_repetitions=1";
  static char reps[] = "--benchmark_repetitions=5";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  if (config.smoke) {
    if (!bench::has_flag(args, "--benchmark_min_time")) args.insert(args.begin() + 1, min_time);
    if (!bench::has_flag(args, "--benchmark_repetitions")) args.insert(args.begin() + 1, one_rep);
  } else {
    if (!bench::has_flag(args, "--benchmark_repetitions")) args.insert(args.begin() + 1, reps);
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

  bench::Results results(config.smoke);
  bench::CollectingReporter reporter(results);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::cout << "\nRatios (medians of this run" << (config.smoke ? ", smoke sizes: not meaningful" : "") << ")\n";
  for (const bench::Module& m : modules) m.print_ratios(results, std::cout);
  // A benchmark that could not measure (its check failed) fails the run, so a smoke run catches it.
  return results.failed() ? 1 : 0;
}
