// The whole suite process beside a floor program that makes the same four
// tool runs with nothing else, and the start of the reference quorl linked
// statically beside the same quorl linked dynamically.
#include <sys/wait.h>

#include <string>
#include <string_view>

#include "bench.hpp"
#include "floor.hpp"

namespace bench {
namespace {

constexpr std::string_view kStartup = R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})";

void whole_program(benchmark::State& state, std::vector<std::string> command) {
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    const int status = run_silent(argv.data());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      return;
    }
  }
}

// One tool run as the suite makes it, minus the suite: three pipes, feed, capture, wait.
void quorl_run(benchmark::State& state, const char* quorl) {
  char* argv[] = {const_cast<char*>(quorl), const_cast<char*>("plugin-session-start"), nullptr};
  static char out[65536];
  static char err[65536];
  for (auto _ : state) {
    PipedChild child = spawn_piped(argv);
    std::size_t out_size = 0;
    std::size_t err_size = 0;
    feed_and_drain(child, kStartup, out, sizeof out, &out_size, err, sizeof err, &err_size);
    const int status = reap(child.pid);
    if (status != 0 || std::string_view(out, out_size).find("<trov-live-auto-pick>") == std::string_view::npos) {
      state.SkipWithError("quorl did not answer the startup payload");
      return;
    }
  }
}

void register_all(const Config&) {
  benchmark::RegisterBenchmark("suite/auto_pick_integration", whole_program,
                               std::vector<std::string>{TROV_BENCH_SUITE})
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("suite/floor", whole_program,
                               std::vector<std::string>{TROV_BENCH_SUITE_FLOOR, TROV_BENCH_QUORL})
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("spawn/quorl_static", quorl_run, TROV_BENCH_QUORL)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("spawn/quorl_dynamic", quorl_run, TROV_BENCH_QUORL_DYNAMIC)
      ->Unit(benchmark::kMillisecond);
}

void print(const Results& results, std::ostream& out) {
  const auto suite = results.seconds("suite/auto_pick_integration");
  const auto floor = results.seconds("suite/floor");
  if (suite && floor) {
    out << "suite: auto_pick_integration " << fixed(*suite * 1e3, 2) << " ms, floor " << fixed(*floor * 1e3, 2)
        << " ms: suite/floor = " << fixed(*suite / *floor, 3) << " (target <= 1.10: " << verdict(*suite <= 1.10 * *floor)
        << ")\n";
  }
  const auto stat = results.seconds("spawn/quorl_static");
  const auto dyn = results.seconds("spawn/quorl_dynamic");
  if (stat && dyn) {
    out << "quorl run: static " << fixed(*stat * 1e3, 2) << " ms, dynamic " << fixed(*dyn * 1e3, 2)
        << " ms: dynamic/static = " << fixed(*dyn / *stat, 2) << '\n';
  }
}

}  // namespace

Module suite_module() { return {register_all, print}; }

}  // namespace bench
