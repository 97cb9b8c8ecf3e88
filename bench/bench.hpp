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
  explicit Results(bool smoke) : smoke_(smoke) {}
  void add(const benchmark::BenchmarkReporter::Run& run);
  // Pass/fail label of a target check; a smoke run judges nothing.
  [[nodiscard]] const char* verdict(bool met) const {
    if (smoke_) return "not judged in a smoke run";
    return met ? "met" : "NOT met";
  }
  // Whether a benchmark failed.
  [[nodiscard]] bool failed() const noexcept { return failed_; }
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
  bool smoke_;
  bool failed_ = false;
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

// One contender of a paired benchmark: does its work once and returns the
// seconds it took, or a negative number when the work went wrong.
struct Contender {
  std::string name;
  std::function<double()> run;
};

// Runs every contender once per iteration, in an order shuffled afresh for
// each iteration (fixed seed), so that all of them meet the same state of the
// machine (its memory, its other core) and none always follows the same
// other: on a virtual machine whatever runs after a peer that freed hundreds
// of MiB touches memory the host has taken back. The ratios hold within one run.
// Each contender runs once untimed first. Sets counter `<name>_ms` to each
// contender's median time, `<name>_over_<first>` to the median of its
// round-by-round time ratio to the first contender, and the iteration time
// to the round's total.
void run_paired(benchmark::State& state, const std::vector<Contender>& contenders);

// Seconds since an arbitrary start.
double now_seconds();

// Runs a peer program that times its own work and prints the seconds; -1
// when it fails, so that its start is never counted against it.
double peer_seconds(const std::string& command);

// Formats `value` with `digits` decimals.
std::string fixed(double value, int digits);

}  // namespace bench
