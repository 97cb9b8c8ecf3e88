// trov's capture timed as the Rust peer times Rust's: in a process of its
// own, the second of two captures, so that neither side inherits the
// benchmark process's allocator state (glibc's mmap threshold rises with
// every large block freed, and past it a growing capture is copied).
// Prints the seconds the second capture took, decoding included.
//
//   trov_capture_peer PRODUCER MIB [PIPE_BYTES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "trov/process.hpp"
#include "trov/utf8.hpp"

namespace {

double capture_once(int argc, char** argv, std::size_t expected) {
  const auto start = std::chrono::steady_clock::now();
  trov::Command command(argv[1]);
  for (int i = 2; i < argc; ++i) command.arg(argv[i]);
  command.input(std::string("go\n"));
  trov::Output output = trov::run(command);
  const trov::ByteBuffer out = trov::decode_utf8_lossy(std::move(output.out));
  const trov::ByteBuffer err = trov::decode_utf8_lossy(std::move(output.err));
  const bool whole = output.status.success() && out.size() == expected && err.size() == expected;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return whole ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: trov_capture_peer PRODUCER MIB [PIPE_BYTES]\n", stderr);
    return 2;
  }
  const std::size_t expected = std::strtoull(argv[2], nullptr, 10) << 20U;
  try {
    if (capture_once(argc, argv, expected) < 0) return 1;
    const double seconds = capture_once(argc, argv, expected);
    if (seconds < 0) return 1;
    std::printf("%.9f\n", seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trov_capture_peer: %s\n", e.what());
    return 1;
  }
  return 0;
}
