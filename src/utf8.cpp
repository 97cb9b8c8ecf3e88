#include "trov/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace trov {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0U) == 0x80U; }

// Length of the well-formed sequence starting at `p`, or, when it is
// ill-formed, the negated length of its maximal subpart (at least 1).
int sequence_at(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char lead = *p;
  if (lead < 0x80U) return 1;
  int need = 0;
  // Bounds of the second byte, which carry the overlong, surrogate and
  // above-U+10FFFF exclusions; later bytes are plain continuations.
  unsigned char lo = 0x80U;
  unsigned char hi = 0xBFU;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    need = 1;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    need = 2;
    if (lead == 0xE0U) lo = 0xA0U;
    if (lead == 0xEDU) hi = 0x9FU;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    need = 3;
    if (lead == 0xF0U) lo = 0x90U;
    if (lead == 0xF4U) hi = 0x8FU;
  } else {
    return -1;
  }
  int taken = 1;
  for (int i = 0; i < need; ++i) {
    const unsigned char* q = p + taken;
    if (q == end) return -taken;
    const bool ok = i == 0 ? (*q >= lo && *q <= hi) : is_continuation(*q);
    if (!ok) return -taken;
    ++taken;
  }
  return taken;
}

bool word_is_ascii(const unsigned char* p) noexcept {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

// The portable scan: ASCII a block at a time, other sequences one by one.
std::size_t scalar_valid_prefix(const unsigned char* begin, const unsigned char* end) noexcept {
  const auto* p = begin;
  while (p != end) {
    while (end - p >= 32 && word_is_ascii(p) && word_is_ascii(p + 8) && word_is_ascii(p + 16) &&
           word_is_ascii(p + 24)) {
      p += 32;
    }
    if (p == end) break;
    if (*p < 0x80U) {
      ++p;
      continue;
    }
    const int n = sequence_at(p, end);
    if (n < 0) break;
    p += n;
  }
  return static_cast<std::size_t>(p - begin);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TROV_UTF8_AVX2 1

// Vector validation after Keiser and Lemire ("Validating UTF-8 in less than
// one instruction per byte"): each byte is classified by three table
// lookups on the nibbles of it and of the byte before it, whose AND leaves a
// bit set only for an error class that all three agree on; the bytes two and
// three back tell where a continuation must follow another one.
namespace avx2 {

constexpr char kTooShort = 1 << 0;      // a lead or ASCII where a continuation must be
constexpr char kTooLong = 1 << 1;       // a continuation after ASCII
constexpr char kOverlong3 = 1 << 2;     // E0 80..9F
constexpr char kTooLarge = 1 << 3;      // F4 90..BF, F5..FF
constexpr char kSurrogate = 1 << 4;     // ED A0..BF
constexpr char kOverlong2 = 1 << 5;     // C0, C1
constexpr char kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr char kOverlong4 = 1 << 6;     // F0 80..8F
constexpr char kTwoConts = static_cast<char>(1 << 7);  // a continuation after a continuation
constexpr char kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("avx2"))) inline __m256i table(char t0, char t1, char t2, char t3, char t4, char t5, char t6,
                                                      char t7, char t8, char t9, char ta, char tb, char tc, char td,
                                                      char te, char tf) {
  return _mm256_setr_epi8(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, ta, tb, tc, td, te, tf, t0, t1, t2, t3, t4, t5, t6,
                          t7, t8, t9, ta, tb, tc, td, te, tf);
}

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The 32 bytes of `in`, each replaced by the byte N places before it.
template <int N>
__attribute__((target("avx2"))) inline __m256i before(__m256i in, __m256i prev) {
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - N);
}

// Nonzero bytes where `in`, preceded by `prev`, is not well-formed.
__attribute__((target("avx2"))) inline __m256i errors(__m256i in, __m256i prev) {
  const __m256i prev1 = before<1>(in, prev);
  const __m256i byte_1_high =
      _mm256_shuffle_epi8(table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                                kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                                kTooShort | kOverlong3 | kSurrogate,
                                kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
                          high_nibbles(prev1));
  constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte_1_low = _mm256_shuffle_epi8(
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
            kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge),
      _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  constexpr char kCont = kTooLong | kOverlong2 | kTwoConts;
  const __m256i byte_2_high = _mm256_shuffle_epi8(
      table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
            kCont | kOverlong3 | kTooLarge1000 | kOverlong4, kCont | kOverlong3 | kTooLarge,
            kCont | kSurrogate | kTooLarge, kCont | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort,
            kTooShort),
      high_nibbles(in));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
  // Third and fourth bytes of a sequence are continuations after continuations.
  const __m256i third = _mm256_subs_epu8(before<2>(in, prev), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(before<3>(in, prev), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must_follow =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_follow, special);
}

// Nonzero where the last bytes of `in` open a sequence that must go on.
__attribute__((target("avx2"))) inline __m256i unfinished(__m256i in) {
  const char m = static_cast<char>(0xFF);
  const __m256i limits = _mm256_setr_epi8(m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m, m,
                                          m, m, m, m, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                                          static_cast<char>(0xC0 - 1));
  return _mm256_subs_epu8(in, limits);
}

// Where the first error shows: the offset of the first byte whose check
// fails, or of the first byte after the last whole 64-byte block. Every
// sequence that ends before it is well-formed, and the first ill-formed one
// starts at most three bytes before it.
__attribute__((target("avx2"))) std::size_t clean_blocks(const unsigned char* p, std::size_t size) noexcept {
  std::size_t i = 0;
  __m256i prev = _mm256_setzero_si256();
  __m256i pending = _mm256_setzero_si256();
  const __m256i zero = _mm256_setzero_si256();
  for (; i + 64 <= size; i += 64) {
    // A page ahead: the hardware prefetcher stops at page ends, and the
    // checks leave too few loads in flight to hide the misses of a large text.
    _mm_prefetch(reinterpret_cast<const char*>(p + i + 4096), _MM_HINT_T0);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
      // ASCII cannot finish a sequence the block before left open.
      if (_mm256_testz_si256(pending, pending) == 0) return i;
      prev = b;
      continue;
    }
    const __m256i bad_a = errors(a, prev);
    const __m256i bad_b = errors(b, a);
    const __m256i bad = _mm256_or_si256(bad_a, bad_b);
    if (_mm256_testz_si256(bad, bad) == 0) {
      const auto ok_a = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bad_a, zero)));
      const auto ok_b = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bad_b, zero)));
      const std::uint64_t flagged = ~(std::uint64_t{ok_b} << 32U | ok_a);
      return i + static_cast<std::size_t>(__builtin_ctzll(flagged));
    }
    pending = unfinished(b);
    prev = b;
  }
  return i;
}

// Asks the processor and the system directly: __builtin_cpu_supports needs a
// symbol of the compiler runtime that not every runtime has (zig's, say).
bool detect() noexcept {
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  constexpr unsigned kOsxsave = 1U << 27U;
  constexpr unsigned kAvx = 1U << 28U;
  if ((c & kOsxsave) == 0 || (c & kAvx) == 0) return false;
  // The system must save the YMM registers on a switch (XCR0 bits 1 and 2).
  unsigned xcr0_low = 0;
  unsigned xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  static_cast<void>(xcr0_high);
  if ((xcr0_low & 6U) != 6U) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  constexpr unsigned kAvx2 = 1U << 5U;
  return (b & kAvx2) != 0;
}

bool available() noexcept {
  static const bool yes = detect();
  return yes;
}

}  // namespace avx2
#endif

}  // namespace

namespace platform {

std::vector<std::pair<std::string, std::string>> build_paths() {
#if defined(_LIBCPP_VERSION)
  const char* library = "libc++";
#elif defined(__GLIBCXX__)
  const char* library = "libstdc++";
#elif defined(_MSVC_STL_VERSION)
  const char* library = "MSVC STL";
#else
  const char* library = "another";
#endif
#ifdef TROV_UTF8_AVX2
  const char* validation = "AVX2 where the processor has it, else scalar";
#else
  const char* validation = "scalar";
#endif
  return {{"C++ library", library}, {"UTF-8 validation", validation}};
}

}  // namespace platform

std::size_t utf8_valid_prefix(std::string_view bytes) noexcept {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = begin + bytes.size();
  const auto* from = begin;
#ifdef TROV_UTF8_AVX2
  if (bytes.size() >= 64 && avx2::available()) {
    const std::size_t clean = avx2::clean_blocks(begin, bytes.size());
    // What comes before `clean` is well-formed but for a sequence it may cut
    // or an error starting up to three bytes back; the first byte from there
    // that is no continuation starts a sequence, or is where the error is.
    from = begin + (clean >= 3 ? clean - 3 : 0);
    while (from < begin + clean && is_continuation(*from)) ++from;
  }
#endif
  return static_cast<std::size_t>(from - begin) + scalar_valid_prefix(from, end);
}

ByteBuffer decode_utf8_lossy(ByteBuffer bytes) {
  const std::string_view in = bytes.view();
  std::size_t valid = utf8_valid_prefix(in);
  if (valid == in.size()) return bytes;

  ByteBuffer out;
  // Each bad byte grows to at most three; reserve for the common case of few.
  out.reserve(in.size() + in.size() / 8 + 16);
  const auto* const end = reinterpret_cast<const unsigned char*>(in.data()) + in.size();
  std::size_t pos = 0;
  while (pos < in.size()) {
    out.append(in.substr(pos, valid));
    pos += valid;
    if (pos == in.size()) break;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data()) + pos;
    const int n = sequence_at(p, end);
    // A well-formed sequence never stops the prefix scan, so n is negative.
    pos += static_cast<std::size_t>(-n);
    out.append(kReplacement);
    valid = utf8_valid_prefix(in.substr(pos));
  }
  return out;
}

}  // namespace trov
