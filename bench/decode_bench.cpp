// Lossy UTF-8 decoding of large texts, beside the floor of reading every
// byte once and, when its peer program was built, Rust's String::from_utf8_lossy.
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "bench.hpp"
#include "trov/byte_buffer.hpp"
#include "trov/utf8.hpp"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

enum class Text { ascii, mixed, ill_formed };

constexpr std::string_view kTextNames[] = {"ascii", "mixed", "ill_formed_1pct"};

std::size_t text_size(const Config& config) { return config.smoke ? std::size_t{64} << 10U : std::size_t{64} << 20U; }

// Words of several scripts, one to four bytes a character, drawn at random
// so that no short period lets the branch predictor learn the text.
std::string make_text(Text kind, std::size_t size) {
  static constexpr std::string_view kWords[] = {
      "session", "hook", "quorl", "started", "the", "output", "of",
      "Grüße", "naïve", "café", "Ελληνικά", "λόγος", "Привет", "мир",
      "日本語", "の", "テキスト", "中文", "漢字", "한국어", "🙂", "🚀", "∑x²", "→", "«ok»"};
  std::mt19937_64 rng(20240517);
  std::string text;
  text.reserve(size + 64);
  if (kind == Text::ascii) {
    while (text.size() < size) {
      const std::string_view w = kWords[rng() % 7];
      text += w;
      text += rng() % 8 == 0 ? '\n' : ' ';
    }
  } else {
    while (text.size() < size) {
      text += kWords[rng() % std::size(kWords)];
      text += rng() % 8 == 0 ? '\n' : ' ';
    }
  }
  // Cut back to the last whole word, so that the valid texts stay valid.
  while (text.size() > size || (!text.empty() && text.back() != ' ' && text.back() != '\n')) text.pop_back();
  if (kind == Text::ill_formed) {
    // One byte in a hundred replaced by a byte that cannot stand there:
    // stray continuations, impossible bytes, and leads cut short.
    static constexpr unsigned char kBad[] = {0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xFF, 0xE2, 0xF0};
    for (std::size_t i = rng() % 100; i < text.size(); i += 50 + rng() % 100) {
      text[i] = static_cast<char>(kBad[rng() % std::size(kBad)]);
    }
  }
  return text;
}

const std::string& text(Text kind, std::size_t size) {
  static std::string cache[3];
  std::string& t = cache[static_cast<int>(kind)];
  if (t.empty()) t = make_text(kind, size);
  return t;
}

void decode(benchmark::State& state, Text kind, std::size_t size) {
  const std::string& input = text(kind, size);
  const bool valid = kind != Text::ill_formed;
  trov::ByteBuffer kept(input);
  for (auto _ : state) {
    // Well-formed input comes back as the same buffer, so it is decoded in
    // place round after round; ill-formed input needs a fresh copy each time.
    trov::ByteBuffer in = valid ? std::move(kept) : trov::ByteBuffer(input);
    const auto start = Clock::now();
    trov::ByteBuffer out = trov::decode_utf8_lossy(std::move(in));
    benchmark::DoNotOptimize(out.data());
    if (valid) {
      kept = std::move(out);
    } else {
      out = trov::ByteBuffer();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (valid ? kept.size() != input.size() : !trov::is_valid_utf8(out.view())) {
      state.SkipWithError("decoding went wrong");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// What any decoder must at least do: read every byte once. glibc's memchr,
// looking for a byte the text lacks, reads at the machine's best speed.
void read_floor(benchmark::State& state, std::size_t size) {
  const std::string& input = text(Text::ascii, size);
  for (auto _ : state) {
    const void* found = std::memchr(input.data(), 0xFF, input.size());
    benchmark::DoNotOptimize(found);
    if (found != nullptr) {
      state.SkipWithError("the ASCII text holds a 0xFF byte");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

#ifdef TROV_BENCH_RUST_DECODE
// The peer reads the text from a file, times one from_utf8_lossy and prints the seconds.
void decode_rust(benchmark::State& state, Text kind, std::size_t size) {
  const std::string& input = text(kind, size);
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("trov-bench-" + std::string(kTextNames[static_cast<int>(kind)]));
  std::ofstream(file, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  const std::string command = std::string(TROV_BENCH_RUST_DECODE) + " " + file.string();
  for (auto _ : state) {
    FILE* peer = ::popen(command.c_str(), "r");
    double seconds = -1;
    if (peer == nullptr || std::fscanf(peer, "%lf", &seconds) != 1 || ::pclose(peer) != 0 || seconds < 0) {
      state.SkipWithError("the Rust peer failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  std::filesystem::remove(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
#endif

std::string name(std::string_view who, Text kind) {
  return "decode/" + std::string(who) + "/" + std::string(kTextNames[static_cast<int>(kind)]);
}

void register_all(const Config& config) {
  const std::size_t size = text_size(config);
  for (const Text kind : {Text::ascii, Text::mixed, Text::ill_formed}) {
    benchmark::RegisterBenchmark(name("trov", kind).c_str(), decode, kind, size)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
#ifdef TROV_BENCH_RUST_DECODE
    benchmark::RegisterBenchmark(name("rust", kind).c_str(), decode_rust, kind, size)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
#endif
  }
  benchmark::RegisterBenchmark("decode/floor/read_every_byte", read_floor, size)->Unit(benchmark::kMillisecond);
}

void print(const Results& results, std::ostream& out) {
  out << "decode (lossy UTF-8):\n";
  const auto floor = results.counter("decode/floor/read_every_byte", "bytes_per_second");
  for (const Text kind : {Text::ascii, Text::mixed, Text::ill_formed}) {
    const auto trov = results.counter(name("trov", kind), "bytes_per_second");
    if (!trov) continue;
    out << "  " << kTextNames[static_cast<int>(kind)] << ": trov " << fixed(*trov / 1e9, 2) << " GB/s";
    if (floor) out << ", read floor " << fixed(*floor / 1e9, 2) << " GB/s: trov/floor = " << fixed(*trov / *floor, 2);
    if (const auto rust = results.counter(name("rust", kind), "bytes_per_second")) {
      out << "; rust " << fixed(*rust / 1e9, 2) << " GB/s: trov/rust = " << fixed(*trov / *rust, 2)
          << " (target > 1: " << verdict(*trov > *rust) << ")";
    }
    out << '\n';
  }
}

}  // namespace

Module decode_module() { return {register_all, print}; }

}  // namespace bench
