// The whole suite process beside a floor program that makes the same four
// tool runs with nothing else, the suite in a crowded $TMPDIR beside the
// suite in an empty one, the start of the reference quorl linked statically
// beside the same quorl linked dynamically, and the suite's peak memory when
// a failure carries large evidence.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "bench.hpp"
#include "floor.hpp"
#include "trov/process.hpp"
#include "trov/temp_dir.hpp"
#include "trov/utf8.hpp"

namespace bench {
namespace {

constexpr std::string_view kStartup = R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})";

// Runs a program with its outputs on /dev/null; the seconds it took.
double whole_program(const std::vector<std::string>& command) {
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const double start = now_seconds();
  const int status = run_silent(argv.data());
  const double seconds = now_seconds() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

Contender program(std::string name, std::vector<std::string> command) {
  return {std::move(name), [command = std::move(command)] { return whole_program(command); }};
}

// The whole suite beside its floor program (and the suite linked
// statically, when built), paired.
void suite_paired(benchmark::State& state) {
  std::vector<Contender> contenders = {program("floor", {TROV_BENCH_SUITE_FLOOR, TROV_BENCH_QUORL}),
                                       program("suite", {TROV_BENCH_SUITE})};
#ifdef TROV_BENCH_SUITE_STATIC
  contenders.push_back(program("suite_static", {TROV_BENCH_SUITE_STATIC}));
#endif
  run_paired(state, contenders);
}

// Entries of others in a crowded $TMPDIR, as a CI machine's /tmp can hold.
std::size_t crowd(const Config& config) { return config.smoke ? 1000 : 200000; }

// The whole suite with $TMPDIR `dir`; the seconds it took.
double suite_in(const std::string& dir) {
  // This process is single-threaded here: its environment is the child's.
  ::setenv("TMPDIR", dir.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  const double seconds = whole_program({TROV_BENCH_SUITE});
  ::unsetenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
  return seconds;
}

// The suite in an empty $TMPDIR beside the suite in one that holds
// `entries` empty files it did not make, paired.
void crowded_tmpdir(benchmark::State& state, std::size_t entries) {
  const trov::TempDir empty = trov::TempDir::create("trov-bench-empty-");
  const trov::TempDir crowded = trov::TempDir::create("trov-bench-crowded-");
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string name = (crowded.path() / ("entry-" + std::to_string(i))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot fill the crowded directory");
      return;
    }
    ::close(fd);
  }
  run_paired(state, {{"empty", [&] { return suite_in(empty.path().string()); }},
                     {"crowded", [&] { return suite_in(crowded.path().string()); }}});
  state.counters["entries"] = static_cast<double>(entries);
}

// One tool run with the plainest loop: three pipes, feed, capture, wait.
double plain_run(const char* quorl) {
  char* argv[] = {const_cast<char*>(quorl), const_cast<char*>("plugin-session-start"), nullptr};
  static char out[65536];
  static char err[65536];
  const double start = now_seconds();
  PipedChild child = spawn_piped(argv);
  std::size_t out_size = 0;
  std::size_t err_size = 0;
  feed_and_drain(child, kStartup, out, sizeof out, &out_size, err, sizeof err, &err_size);
  const int status = reap(child.pid);
  const double seconds = now_seconds() - start;
  const bool answered = std::string_view(out, out_size).find("<trov-live-auto-pick>") != std::string_view::npos;
  return status == 0 && answered ? seconds : -1;
}

// The same run through trov::run and the decoding the suite applies.
double trov_run(const char* quorl) {
  const double start = now_seconds();
  trov::Command command(quorl);
  command.arg("plugin-session-start").input(std::string(kStartup));
  trov::Output output = trov::run(command);
  const trov::ByteBuffer out = trov::decode_utf8_lossy(std::move(output.out));
  const trov::ByteBuffer err = trov::decode_utf8_lossy(std::move(output.err));
  const double seconds = now_seconds() - start;
  const bool answered = out.view().find("<trov-live-auto-pick>") != std::string_view::npos;
  return output.status.success() && answered ? seconds : -1;
}

// One tool run: the static reference quorl, the same quorl linked
// dynamically, and the static one through trov::run, paired.
void quorl_paired(benchmark::State& state) {
  run_paired(state, {{"static", [] { return plain_run(TROV_BENCH_QUORL); }},
                     {"dynamic", [] { return plain_run(TROV_BENCH_QUORL_DYNAMIC); }},
                     {"static_trov", [] { return trov_run(TROV_BENCH_QUORL); }}});
}

#ifdef TROV_BENCH_SUITE_WITH_FAKE
std::size_t evidence_mib(const Config& config) { return config.smoke ? 1 : 128; }

// Peak resident memory of the suite (KiB) failing its clean-startup test on
// a tool that floods `mib` MiB on each stream and prints no envelope: the
// message then holds both floods. Negative when the run went wrong.
double failing_suite_peak_kib(std::size_t mib) {
  // This process is single-threaded here: its environment is the child's.
  ::setenv("FAKE_QUORL_MODE", "flood", 1);             // NOLINT(concurrency-mt-unsafe)
  ::setenv("FAKE_QUORL_FLOOD_EXIT", "0", 1);           // NOLINT(concurrency-mt-unsafe)
  ::setenv("FAKE_QUORL_FLOOD_BYTES", std::to_string(mib << 20U).c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  char* argv[] = {const_cast<char*>(TROV_BENCH_SUITE_WITH_FAKE), const_cast<char*>("--exact"),
                  const_cast<char*>("emits_auto_pick_on_clean_startup"), nullptr};
  rusage usage{};
  const int status = run_silent(argv, &usage);
  for (const char* name : {"FAKE_QUORL_MODE", "FAKE_QUORL_FLOOD_EXIT", "FAKE_QUORL_FLOOD_BYTES"}) {
    ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
  }
  // The test must fail (exit 101), and with its evidence in the report.
  return WIFEXITED(status) && WEXITSTATUS(status) == 101 ? static_cast<double>(usage.ru_maxrss) : -1;
}

void failure_peak(benchmark::State& state, std::size_t mib) {
  double peak = 0;
  double baseline = 0;
  for (auto _ : state) {
    baseline = failing_suite_peak_kib(0);
    peak = failing_suite_peak_kib(mib);
    if (peak < 0 || baseline < 0) {
      state.SkipWithError("the failing suite run went wrong");
      return;
    }
  }
  state.counters["peak_KiB"] = peak;
  state.counters["baseline_KiB"] = baseline;
  state.counters["captured_KiB"] = static_cast<double>(2 * (mib << 10U));
}

std::string failure_peak_name(const Config& config) {
  return "suite/failure_peak_memory/" + std::to_string(evidence_mib(config)) + "MiB";
}
#endif

void register_all(const Config& config) {
#ifdef TROV_BENCH_SUITE_WITH_FAKE
  benchmark::RegisterBenchmark(failure_peak_name(config).c_str(), failure_peak, evidence_mib(config))
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
#endif
  auto* crowded = benchmark::RegisterBenchmark("suite/crowded_tmpdir", crowded_tmpdir, crowd(config))->UseManualTime();
  crowded->Unit(benchmark::kMillisecond);
  if (!config.smoke) crowded->MinTime(2.0);
  auto* whole = benchmark::RegisterBenchmark("suite/whole", suite_paired)->UseManualTime();
  auto* one = benchmark::RegisterBenchmark("suite/one_tool_run", quorl_paired)->UseManualTime();
  whole->Unit(benchmark::kMillisecond);
  one->Unit(benchmark::kMillisecond);
  if (!config.smoke) {
    whole->MinTime(1.0);
    one->MinTime(1.0);
  }
}

void print(const Results& results, std::ostream& out) {
#ifdef TROV_BENCH_SUITE_WITH_FAKE
  for (const std::size_t mib : {1, 128}) {
    const std::string name = "suite/failure_peak_memory/" + std::to_string(mib) + "MiB";
    const auto peak = results.counter(name, "peak_KiB");
    const auto base = results.counter(name, "baseline_KiB");
    const auto captured = results.counter(name, "captured_KiB");
    if (!peak || !base || !captured) continue;
    out << "failure with 2 x " << mib << " MiB of evidence: the suite peaks at " << fixed(*peak / 1024.0, 1)
        << " MiB (" << fixed(*base / 1024.0, 1) << " MiB without evidence): " << fixed(*peak / *captured, 3)
        << "x the bytes captured (target <= 2.5: " << results.verdict(*peak / *captured <= 2.5) << ")\n";
  }
#endif
  const auto counter = [&](const char* bench, const std::string& key) { return results.counter(bench, key); };
  const auto suite = counter("suite/whole", "suite_ms");
  const auto floor = counter("suite/whole", "floor_ms");
  const auto ratio = counter("suite/whole", "suite_over_floor");
  if (suite && floor && ratio) {
    out << "suite (medians of paired rounds): auto_pick_integration " << fixed(*suite, 2) << " ms, floor "
        << fixed(*floor, 2) << " ms: suite/floor = " << fixed(*ratio, 3)
        << " (target <= 1.10: " << results.verdict(*ratio <= 1.10) << ")\n";
  }
  const auto linked_static = counter("suite/whole", "suite_static_ms");
  const auto static_ratio = counter("suite/whole", "suite_static_over_floor");
  if (linked_static && static_ratio) {
    out << "  the suite linked statically: " << fixed(*linked_static, 2)
        << " ms: static suite/floor = " << fixed(*static_ratio, 3)
        << " (target <= 1.10: " << results.verdict(*static_ratio <= 1.10) << ")\n";
  }
  const auto empty_ms = counter("suite/crowded_tmpdir", "empty_ms");
  const auto crowded_ms = counter("suite/crowded_tmpdir", "crowded_ms");
  const auto crowded_ratio = counter("suite/crowded_tmpdir", "crowded_over_empty");
  const auto entries = counter("suite/crowded_tmpdir", "entries");
  if (empty_ms && crowded_ms && crowded_ratio && entries) {
    out << "suite in a crowded $TMPDIR (" << fixed(*entries, 0) << " entries of others): " << fixed(*crowded_ms, 2)
        << " ms, in an empty one " << fixed(*empty_ms, 2) << " ms: crowded/empty = " << fixed(*crowded_ratio, 3)
        << " (target <= 1.05: " << results.verdict(*crowded_ratio <= 1.05) << ")\n";
  }
  const auto stat = counter("suite/one_tool_run", "static_ms");
  const auto dyn = counter("suite/one_tool_run", "dynamic_over_static");
  const auto lib = counter("suite/one_tool_run", "static_trov_over_static");
  if (stat && dyn && lib) {
    out << "one tool run: reference quorl (static) " << fixed(*stat, 3)
        << " ms; linked dynamically: dynamic/static = " << fixed(*dyn, 2)
        << "; through trov::run + decode: trov/plain = " << fixed(*lib, 3) << '\n';
  }
}

}  // namespace

Module suite_module() { return {register_all, print}; }

}  // namespace bench
