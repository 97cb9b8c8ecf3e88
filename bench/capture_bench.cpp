// Capturing a tool that floods both outputs: trov::run plus the lossy
// decoding the suite applies, beside the plainest poll-and-read loop into
// buffers that are already in memory, and beside Rust's Command::output()
// when its peer program was built. Also the peak memory of one capture.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench.hpp"
#include "floor.hpp"
#include "posix/config.hpp"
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

// A capture's shape: MiB per stream, and the size the producer gives its
// output pipes (0: whatever the capturer made of them).
struct Shape {
  std::size_t mib;
  int pipe_bytes;
};

// The size of a new macOS pipe, which grows only as it fills.
constexpr int kMacPipe = 16 << 10;

// The producer's arguments for `shape`.
std::vector<std::string> producer_args(const Shape& shape) {
  std::vector<std::string> args = {std::to_string(shape.mib)};
  if (shape.pipe_bytes > 0) args.push_back(std::to_string(shape.pipe_bytes));
  return args;
}

// One capture as the suite makes it: run, then decode both streams.
bool capture_once(const Shape& shape) {
  const std::size_t mib = shape.mib;
  trov::Command command(TROV_BENCH_PRODUCER);
  for (const std::string& a : producer_args(shape)) command.arg(a);
  command.input(std::string(kInput));
  trov::Output output = trov::run(command);
  const trov::ByteBuffer out = trov::decode_utf8_lossy(std::move(output.out));
  const trov::ByteBuffer err = trov::decode_utf8_lossy(std::move(output.err));
  benchmark::DoNotOptimize(out.data());
  benchmark::DoNotOptimize(err.data());
  return output.status.success() && out.size() == mib * kMiB && err.size() == mib * kMiB;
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

// The plainest loop: poll and read into `out` and `err`, through output
// pipes of `pipe_bytes` (0: the system's size).
bool plain_round(char* const argv[], std::size_t mib, char* out, char* err, std::size_t cap,
                 int pipe_bytes = 1 << 20) {
  PipedChild child = spawn_piped(argv, nullptr, pipe_bytes);
  std::size_t out_size = 0;
  std::size_t err_size = 0;
  const bool fits = feed_and_drain(child, kInput, out, cap, &out_size, err, cap, &err_size);
  const int status = reap(child.pid);
  return fits && status == 0 && out_size == mib * kMiB && err_size == mib * kMiB;
}

// The same loop into buffers mapped fresh for the capture, whole from the
// start and advised to use huge pages where the library advises its own
// (Linux): the floor plus the first touch of the memory that any capture
// into new memory pays.
bool fresh_round(char* const argv[], std::size_t mib) {
  const std::size_t cap = mib * kMiB + 65536;
  void* out = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* err = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  bool whole = out != MAP_FAILED && err != MAP_FAILED;
  if (whole) {
#if TROV_HAVE_MADV_HUGEPAGE
    ::madvise(out, cap, MADV_HUGEPAGE);
    ::madvise(err, cap, MADV_HUGEPAGE);
#endif
    whole = plain_round(argv, mib, static_cast<char*>(out), static_cast<char*>(err), cap);
  }
  if (out != MAP_FAILED) ::munmap(out, cap);
  if (err != MAP_FAILED) ::munmap(err, cap);
  return whole;
}

// Touches and frees as much memory as a capture of `mib` MiB per stream
// takes, so that the contender run next finds it as recently used as any
// other does, whichever ran before it (after the Rust peer's exit, say,
// fresh memory took up to six times as long to touch here). The pages are
// of the kind this build's capture takes: huge ones on the fast path, base
// pages on the portable one, where a settle in huge pages made the next
// capture's base pages about a fifth slower to touch here.
void settle_memory(std::size_t mib) {
  const std::size_t length = 2 * (mib * kMiB + 65536);
  void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return;
#if TROV_HAVE_MADV_HUGEPAGE
  ::madvise(block, length, MADV_HUGEPAGE);
#endif
  std::memset(block, 1, length);
  ::munmap(block, length);
}

// trov, the floors and the Rust peer on the same producer, paired. Each
// first runs once untimed: on this kind of virtual machine, memory the host
// has reclaimed costs about 14 us per 4 KiB page to touch again, whoever
// touches it, so a cold first round would measure the host; and each timed
// run starts from settled memory, for the same reason.
void capture_paired(benchmark::State& state, Shape shape) {
  const std::size_t mib = shape.mib;
  auto buffers = std::make_shared<FloorBuffers>(mib * kMiB + 65536);
  auto words = std::make_shared<std::vector<std::string>>(producer_args(shape));
  auto argv = std::make_shared<std::vector<char*>>(std::vector<char*>{const_cast<char*>(TROV_BENCH_PRODUCER)});
  for (std::string& w : *words) argv->push_back(w.data());
  argv->push_back(nullptr);
  std::vector<Contender> contenders = {
      {"trov",
       [shape] {
         const double start = now_seconds();
         return capture_once(shape) ? now_seconds() - start : -1;
       }},
      {"floor",
       [mib, buffers, argv] {
         const double start = now_seconds();
         const bool whole = plain_round(argv->data(), mib, buffers->out.get(), buffers->err.get(), buffers->cap);
         return whole ? now_seconds() - start : -1;
       }},
      // The floor of the portable path: the same loop into the same memory,
      // through pipes of the system's size, as macOS has them.
      {"portable_floor",
       [mib, buffers, argv] {
         const double start = now_seconds();
         const bool whole = plain_round(argv->data(), mib, buffers->out.get(), buffers->err.get(), buffers->cap, 0);
         return whole ? now_seconds() - start : -1;
       }},
      {"fresh",
       [mib, argv] {
         const double start = now_seconds();
         return fresh_round(argv->data(), mib) ? now_seconds() - start : -1;
       }},
  };
  std::string words_text;
  for (const std::string& a : *words) words_text += " " + a;
  const std::string own = std::string(TROV_BENCH_TROV_CAPTURE) + " " + TROV_BENCH_PRODUCER + words_text;
  contenders.push_back({"trov_process", [own] { return peer_seconds(own); }});
#ifdef TROV_BENCH_RUST_CAPTURE
  // The peer times its own Command::output() call and prints the seconds,
  // so its process start is not counted against it.
  const std::string command = std::string(TROV_BENCH_RUST_CAPTURE) + " " + TROV_BENCH_PRODUCER + words_text;
  contenders.push_back({"rust", [command] { return peer_seconds(command); }});
  // The same with the decoding trov's figure includes: the like-for-like pair.
  const std::string decoding =
      std::string(TROV_BENCH_RUST_CAPTURE) + " --decode " + TROV_BENCH_PRODUCER + words_text;
  contenders.push_back({"rust_decode", [decoding] { return peer_seconds(decoding); }});
#endif
  for (Contender& c : contenders) {
    c.run = [mib, run = std::move(c.run)] {
      settle_memory(mib);
      return run();
    };
  }
  // Per-contender figures are the counters; a rate over the whole round would mislead.
  run_paired(state, contenders);
}

// Peak resident memory of a forked child that makes one capture of `mib`
// MiB per stream and exits. The child starts with this process's resident
// pages, so a child that captures nothing gives the baseline to subtract.
double peak_kib(std::size_t mib, bool* ok) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    bool whole = true;
    try {
      whole = mib == 0 || capture_once({mib, 0});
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

std::string paired_name(const Shape& shape) {
  return "capture/" + std::to_string(shape.mib) + "MiB" + (shape.pipe_bytes > 0 ? "/16KiB_pipes" : "");
}
std::string peak_name(std::size_t mib) { return "capture/peak_memory/" + std::to_string(mib) + "MiB"; }

void register_all(const Config& config) {
  for (const int pipe_bytes : {0, kMacPipe}) {
    for (const std::size_t mib : sizes(config)) {
      const Shape shape{mib, pipe_bytes};
      auto* b = benchmark::RegisterBenchmark(paired_name(shape).c_str(), capture_paired, shape)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
      // Rounds of a large capture are long: enough of them for a median.
      if (!config.smoke) b->MinTime(2.0);
    }
  }
  const std::size_t mib = peak_size(config);
  benchmark::RegisterBenchmark(peak_name(mib).c_str(), capture_peak, mib)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

void print(const Results& results, std::ostream& out) {
  out << "capture (trov::run + decode, both streams; medians of paired rounds):\n";
  for (const int pipe_bytes : {0, kMacPipe}) {
    for (const std::size_t mib : {1, 16, 64}) {
      const Shape shape{mib, pipe_bytes};
      const std::string name = paired_name(shape);
      const double bytes = 2.0 * static_cast<double>(mib * kMiB);
      const auto rate = [&](const char* who) -> std::optional<double> {
        const auto ms = results.counter(name, std::string(who) + "_ms");
        if (!ms || *ms <= 0) return std::nullopt;
        return bytes / (*ms / 1e3) / 1e9;
      };
      const auto trov = rate("trov");
      const auto floor = rate("floor");
      // Throughput ratios trov/X, as medians of the rounds' time ratios X/trov.
      const auto ratio = [&](const char* who) { return results.counter(name, std::string(who) + "_over_trov"); };
      if (!trov || !floor) continue;
      out << "  " << mib << " MiB x 2" << (pipe_bytes > 0 ? ", 16 KiB pipes" : "") << ": trov " << fixed(*trov, 3)
          << " GB/s; floor " << fixed(*floor, 3) << " GB/s: trov/floor = " << fixed(ratio("floor").value_or(0), 2);
      if (const auto portable = rate("portable_floor")) {
        const double r = ratio("portable_floor").value_or(0);
        out << "; portable floor (system's pipes) " << fixed(*portable, 3) << " GB/s: trov/portable floor = "
            << fixed(r, 2);
#if !TROV_BENCH_FAST_PATHS
        out << " (target >= 0.75: " << results.verdict(r >= 0.75) << ")";
#endif
      }
      if (const auto fresh = rate("fresh")) {
        out << "; floor into fresh memory " << fixed(*fresh, 3)
            << " GB/s: trov/fresh = " << fixed(ratio("fresh").value_or(0), 2);
      }
      if (const auto rust = rate("rust")) {
        const double r = ratio("rust").value_or(0);
        out << "; rust output() " << fixed(*rust, 3) << " GB/s: trov/rust = " << fixed(r, 2)
            << " (target >= 1.00: " << results.verdict(r >= 1.0) << ")";
      }
      if (const auto rust = rate("rust_decode")) {
        const double r = ratio("rust_decode").value_or(0);
        out << "; rust output() + from_utf8_lossy " << fixed(*rust, 3) << " GB/s: trov/rust decoding = " << fixed(r, 2)
            << " (target >= 1.00: " << results.verdict(r >= 1.0) << ")";
      }
      // The same capture in a process of its own, against Rust's timed alike.
      const auto own = rate("trov_process");
      const auto rust_decode = rate("rust_decode");
      if (own && rust_decode) {
        const double r = *own / *rust_decode;
        out << "; trov in a process of its own " << fixed(*own, 3)
            << " GB/s: against rust decoding, ratio of medians = " << fixed(r, 2)
            << " (target >= 1.00: " << results.verdict(r >= 1.0) << ")";
      }
      out << '\n';
    }
  }
  for (const std::size_t mib : {1, 64}) {
    const auto peak = results.counter(peak_name(mib), "peak_KiB");
    const auto base = results.counter(peak_name(mib), "baseline_KiB");
    if (!peak || !base) continue;
    const double captured_mib = 2.0 * static_cast<double>(mib);
    const double used_mib = (*peak - *base) / 1024.0;
    const double bound = 1.1 * captured_mib + 4.0;
    out << "  peak memory of a 2 x " << mib << " MiB capture: " << fixed(used_mib, 1) << " MiB above the forked "
        << fixed(*base / 1024.0, 1) << " MiB baseline, " << fixed(used_mib / captured_mib, 3)
        << "x the bytes captured; bound 1.1x + 4 MiB = " << fixed(bound, 1)
        << " MiB: " << results.verdict(used_mib <= bound) << '\n';
  }
}

}  // namespace

Module capture_module() { return {register_all, print}; }

}  // namespace bench
