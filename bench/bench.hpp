// Shared pieces of the benchmark binary: the run's configuration, the
// results collected for the closing ratio table, and the modules' hooks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

struct Config {
  // Tiny sizes, for a quick check that every benchmark still runs.
  bool smoke = false;
};

// The figures of the finished benchmarks, by name; a repeated benchmark
// answers with its median.
class Results {
 public:
  void add(const benchmark::BenchmarkReporter::Run& run);
  // Real time per iteration, in seconds.
  [[nodiscard]] std::optional<double> seconds(const std::string& name) const;
  [[nodiscard]] std::optional<double> counter(const std::string& name, const std::string& counter) const;

 private:
  struct Figures {
    double seconds;
    std::map<std::string, double> counters;
  };
  [[nodiscard]] const Figures* find(const std::string& name) const;
  std::map<std::string, Figures> runs_;
};

// Prints one module's lines of the ratio table.
using RatioPrinter = std::function<void(const Results&, std::ostream&)>;

struct Module {
  std::function<void(const Config&)> register_benchmarks;
  RatioPrinter print_ratios;
};

Module capture_module();
Module decode_module();
Module suite_module();

// Formats `value` with `digits` decimals.
std::string fixed(double value, int digits);

// Pass/fail label of a target check.
inline const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace bench
