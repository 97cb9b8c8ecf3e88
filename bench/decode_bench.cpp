// Lossy UTF-8 decoding of large texts, beside the floor of reading every
// byte once and, when its peer program was built, Rust's String::from_utf8_lossy.
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "bench.hpp"
#include "trov/byte_buffer.hpp"
#include "trov/utf8.hpp"

namespace bench {
namespace {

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

// trov's decoding of one text, paired with the floor of reading every byte
// once (glibc's memchr, looking for a NUL that no text holds, reads at the
// machine's best speed) over the same bytes and, when its peer program was
// built, Rust's String::from_utf8_lossy, which times its second call in a process of
// its own. Each contender runs once untimed first.
void decode_paired(benchmark::State& state, Text kind, std::size_t size) {
  const std::string& input = text(kind, size);
  // Well-formed input comes back as the same buffer, so one buffer is
  // decoded round after round; ill-formed input is consumed, so each round
  // decodes a fresh copy made outside the timing (freeing the result is inside).
  auto kept = std::make_shared<trov::ByteBuffer>(input);
  const bool valid = kind != Text::ill_formed;
  std::vector<Contender> contenders = {
      {"trov",
       [&input, kept, valid]() -> double {
         if (valid) {
           const double start = now_seconds();
           *kept = trov::decode_utf8_lossy(std::move(*kept));
           benchmark::DoNotOptimize(kept->data());
           const double seconds = now_seconds() - start;
           return kept->size() == input.size() ? seconds : -1;
         }
         trov::ByteBuffer copy(input);
         const double start = now_seconds();
         trov::ByteBuffer out = trov::decode_utf8_lossy(std::move(copy));
         const double decoded = now_seconds();
         benchmark::DoNotOptimize(out.data());
         const bool whole = trov::is_valid_utf8(out.view()) && out.size() > input.size();
         const double release = now_seconds();
         out = trov::ByteBuffer();
         const double seconds = (decoded - start) + (now_seconds() - release);
         return whole ? seconds : -1;
       }},
      {"floor",
       [kept] {
         const double start = now_seconds();
         const void* found = std::memchr(kept->data(), 0, kept->size());
         benchmark::DoNotOptimize(found);
         const double seconds = now_seconds() - start;
         return found == nullptr ? seconds : -1;
       }},
  };
#ifdef TROV_BENCH_RUST_DECODE
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("trov-bench-" + std::string(kTextNames[static_cast<int>(kind)]));
  std::ofstream(file, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  const std::string command = std::string(TROV_BENCH_RUST_DECODE) + " " + file.string();
  contenders.push_back({"rust", [command] { return peer_seconds(command); }});
#endif
  run_paired(state, contenders);
  state.counters["bytes"] = static_cast<double>(input.size());
#ifdef TROV_BENCH_RUST_DECODE
  std::filesystem::remove(file);
#endif
}

std::string name(Text kind) { return "decode/" + std::string(kTextNames[static_cast<int>(kind)]); }

void register_all(const Config& config) {
  const std::size_t size = text_size(config);
  for (const Text kind : {Text::ascii, Text::mixed, Text::ill_formed}) {
    benchmark::RegisterBenchmark(name(kind).c_str(), decode_paired, kind, size)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

void print(const Results& results, std::ostream& out) {
  out << "decode (lossy UTF-8; medians of paired rounds):\n";
  for (const Text kind : {Text::ascii, Text::mixed, Text::ill_formed}) {
    const std::string bench = name(kind);
    const auto ms = results.counter(bench, "trov_ms");
    const auto bytes = results.counter(bench, "bytes");
    if (!ms) continue;
    const double size = bytes.value_or(0);
    out << "  " << kTextNames[static_cast<int>(kind)] << ": trov " << fixed(size / (*ms / 1e3) / 1e9, 2) << " GB/s";
    if (const auto floor = results.counter(bench, "floor_over_trov")) {
      out << "; reading every byte once: trov/floor = " << fixed(*floor, 2);
    }
    if (const auto rust = results.counter(bench, "rust_over_trov")) {
      out << "; trov/rust = " << fixed(*rust, 2) << " (target > 1: " << results.verdict(*rust > 1.0) << ")";
    }
    out << '\n';
  }
}

}  // namespace

Module decode_module() { return {register_all, print}; }

}  // namespace bench
