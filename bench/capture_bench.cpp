// Capturing a tool that floods both outputs: trov::run plus the lossy
// decoding the suite applies, beside the plainest poll-and-read loop into
// buffers that are already in memory, and beside Rust's Command::output()
// when its peer program was built. Also the peak memory of one capture.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "bench.hpp"
#include "floor.hpp"
#include "trov/process.hpp"
#include "trov/utf8.hpp"

namespace bench {
namespace {

constexpr std::string_view kInput = "go\n";
constexpr std::size_t kMiB = std::size_t{1} << 20U;

std::vector<std::size_t> sizes(const Config& config) {
  if (config.smoke) return {1};
  return {1, 16, 64};
}

std::size_t peak_size(const Config& config) { return config.smoke ? 1 : 64; }

// One capture as the suite makes it: run, then decode both streams.
bool capture_once(std::size_t mib) {
  trov::Command command(TROV_BENCH_PRODUCER);
  command.arg(std::to_string(mib)).input(std::string(kInput));
  trov::Output output = trov::run(command);
  const trov::ByteBuffer out = trov::decode_utf8_lossy(std::move(output.out));
  const trov::ByteBuffer err = trov::decode_utf8_lossy(std::move(output.err));
  benchmark::DoNotOptimize(out.data());
  benchmark::DoNotOptimize(err.data());
  return output.status.success() && out.size() == mib * kMiB && err.size() == mib * kMiB;
}

void capture_trov(benchmark::State& state, std::size_t mib) {
  for (auto _ : state) {
    if (!capture_once(mib)) {
      state.SkipWithError("the producer's output was not captured whole");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * mib * kMiB));
}

// Buffers allocated and touched once, before timing: the floor pays for
// moving bytes through the pipes only.
struct FloorBuffers {
  explicit FloorBuffers(std::size_t capacity)
      : cap(capacity), out(std::make_unique<char[]>(capacity)), err(std::make_unique<char[]>(capacity)) {
    std::memset(out.get(), 0, cap);
    std::memset(err.get(), 0, cap);
  }
  std::size_t cap;
  std::unique_ptr<char[]> out;
  std::unique_ptr<char[]> err;
};

void capture_floor(benchmark::State& state, std::size_t mib) {
  FloorBuffers buffers(mib * kMiB + 65536);
  std::string count = std::to_string(mib);
  char* argv[] = {const_cast<char*>(TROV_BENCH_PRODUCER), count.data(), nullptr};
  for (auto _ : state) {
    PipedChild child = spawn_piped(argv);
    std::size_t out_size = 0;
    std::size_t err_size = 0;
    const bool fits = feed_and_drain(child, kInput, buffers.out.get(), buffers.cap, &out_size, buffers.err.get(),
                                     buffers.cap, &err_size);
    const int status = reap(child.pid);
    if (!fits || status != 0 || out_size != mib * kMiB || err_size != mib * kMiB) {
      state.SkipWithError("the producer's output was not captured whole");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * mib * kMiB));
}

#ifdef TROV_BENCH_RUST_CAPTURE
// The peer times its own Command::output() call and prints the seconds, so
// its process start is not counted against it.
void capture_rust(benchmark::State& state, std::size_t mib) {
  const std::string command =
      std::string(TROV_BENCH_RUST_CAPTURE) + " " + TROV_BENCH_PRODUCER + " " + std::to_string(mib);
  for (auto _ : state) {
    FILE* peer = ::popen(command.c_str(), "r");
    double seconds = -1;
    if (peer == nullptr || std::fscanf(peer, "%lf", &seconds) != 1 || ::pclose(peer) != 0 || seconds < 0) {
      state.SkipWithError("the Rust peer failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * mib * kMiB));
}
#endif

// Peak resident memory of a forked child that makes one capture of `mib`
// MiB per stream and exits. The child starts with this process's resident
// pages, so a child that captures nothing gives the baseline to subtract.
double peak_kib(std::size_t mib, bool* ok) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    bool whole = true;
    try {
      whole = mib == 0 || capture_once(mib);
    } catch (...) {
      whole = false;
    }
    ::_exit(whole ? 0 : 3);
  }
  if (pid < 0) {
    *ok = false;
    return 0;
  }
  rusage usage{};
  *ok = reap(pid, &usage) == 0;
  return static_cast<double>(usage.ru_maxrss);
}

void capture_peak(benchmark::State& state, std::size_t mib) {
  double peak = 0;
  double baseline = 0;
  for (auto _ : state) {
    bool ok = false;
    bool base_ok = false;
    baseline = peak_kib(0, &base_ok);
    peak = peak_kib(mib, &ok);
    if (!ok || !base_ok) {
      state.SkipWithError("the capturing child failed");
      return;
    }
  }
  const double captured = static_cast<double>(2 * mib * kMiB) / 1024.0;
  state.counters["peak_KiB"] = peak;
  state.counters["baseline_KiB"] = baseline;
  state.counters["captured_KiB"] = captured;
  state.counters["peak_over_captured"] = (peak - baseline) / captured;
}

std::string name(std::string_view what, std::size_t mib) {
  return "capture/" + std::string(what) + "/" + std::to_string(mib) + "MiB";
}

void register_all(const Config& config) {
  for (const std::size_t mib : sizes(config)) {
    benchmark::RegisterBenchmark(name("trov", mib).c_str(), capture_trov, mib)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(name("floor", mib).c_str(), capture_floor, mib)->Unit(benchmark::kMillisecond);
#ifdef TROV_BENCH_RUST_CAPTURE
    benchmark::RegisterBenchmark(name("rust", mib).c_str(), capture_rust, mib)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
#endif
  }
  const std::size_t mib = peak_size(config);
  benchmark::RegisterBenchmark(name("peak_memory", mib).c_str(), capture_peak, mib)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

void print(const Results& results, std::ostream& out) {
  out << "capture (trov::run + decode, both streams):\n";
  for (const double mib_d : {1.0, 16.0, 64.0}) {
    const auto mib = static_cast<std::size_t>(mib_d);
    const auto trov = results.counter(name("trov", mib), "bytes_per_second");
    const auto floor = results.counter(name("floor", mib), "bytes_per_second");
    if (!trov || !floor) continue;
    out << "  " << mib << " MiB x 2: trov " << fixed(*trov / 1e9, 3) << " GB/s, floor " << fixed(*floor / 1e9, 3)
        << " GB/s: trov/floor = " << fixed(*trov / *floor, 2);
    if (const auto rust = results.counter(name("rust", mib), "bytes_per_second")) {
      out << "; rust " << fixed(*rust / 1e9, 3) << " GB/s: trov/rust = " << fixed(*trov / *rust, 2) << " (target >= 1.00: "
          << verdict(*trov >= *rust) << ")";
    }
    out << '\n';
  }
  for (const double mib_d : {1.0, 64.0}) {
    const auto mib = static_cast<std::size_t>(mib_d);
    const auto peak = results.counter(name("peak_memory", mib), "peak_KiB");
    const auto base = results.counter(name("peak_memory", mib), "baseline_KiB");
    if (!peak || !base) continue;
    const double captured_mib = 2.0 * mib_d;
    const double used_mib = (*peak - *base) / 1024.0;
    const double bound = 1.1 * captured_mib + 4.0;
    out << "  peak memory of a 2 x " << mib << " MiB capture: " << fixed(used_mib, 1) << " MiB above the forked "
        << fixed(*base / 1024.0, 1) << " MiB baseline, "
        << fixed(used_mib / captured_mib, 3) << "x the bytes captured; bound 1.1x + 4 MiB = " << fixed(bound, 1)
        << " MiB: " << verdict(used_mib <= bound) << '\n';
  }
}

}  // namespace

Module capture_module() { return {register_all, print}; }

}  // namespace bench
