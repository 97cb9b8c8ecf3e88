// probe MODE [ARGS...]: a child for the process tests. It reports what it was
// started with, or misbehaves in one chosen way.
//
//   report            read all stdin, then print a JSON report of argv, the
//                     environment, open descriptors, signal state and stdin
//   flood N           write N bytes to stdout and N to stderr, interleaved,
//                     before reading stdin; then exit with 0 when stdin held
//                     exactly the bytes "flood-input" repeated, else 1
//   exit CODE         exit with CODE without reading stdin
//   close-stdin       close stdin at once, then print "closed" and exit 0
//   kill SIGNAL       kill itself with signal number SIGNAL
//   grandchild        leave a grandchild that prints "late" after the probe exited
//   echo              copy stdin to stdout
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "child_io.hpp"

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

using child_io::read_all;
using child_io::write_all;

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += kHex[u >> 4U];
    out += kHex[u & 0xFU];
  }
  return out;
}

// Byte i of a flood stream: a pattern that shows any lost, doubled or
// reordered byte, different for the two streams.
char flood_byte(std::size_t i, unsigned salt) {
  return static_cast<char>((i * 131U + (i >> 16U) * 7U + salt) & 0xFFU);
}

int report() {
  const std::string input = read_all(0);
  nlohmann::json out;
  out["stdin_hex"] = hex(input);
  // Raw bytes may not be UTF-8; hex keeps the report lossless.
  out["env_hex"] = nlohmann::json::array();
  for (char** e = environ; *e != nullptr; ++e) out["env_hex"].push_back(hex(*e));
  out["fds"] = nlohmann::json::array();
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own) out["fds"].push_back(fd);
    }
    ::closedir(dir);
  }
  sigset_t mask;
  sigemptyset(&mask);
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  out["blocked"] = nlohmann::json::array();
  out["not_default"] = nlohmann::json::array();
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sigismember(&mask, sig) == 1) out["blocked"].push_back(sig);
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_DFL) out["not_default"].push_back(sig);
  }
  return write_all(1, out.dump() + "\n") ? 0 : 3;
}

int flood(std::size_t n) {
  constexpr std::size_t kChunk = 4096;
  std::string out_chunk(kChunk, '\0');
  std::string err_chunk(kChunk, '\0');
  for (std::size_t done = 0; done < n; done += kChunk) {
    const std::size_t len = std::min(kChunk, n - done);
    for (std::size_t i = 0; i < len; ++i) {
      out_chunk[i] = flood_byte(done + i, 1);
      err_chunk[i] = flood_byte(done + i, 2);
    }
    if (!write_all(1, std::string_view(out_chunk).substr(0, len))) return 4;
    if (!write_all(2, std::string_view(err_chunk).substr(0, len))) return 4;
  }
  const std::string input = read_all(0);
  constexpr std::string_view kWord = "flood-input";
  if (input.size() % kWord.size() != 0) return 1;
  for (std::size_t i = 0; i < input.size(); i += kWord.size()) {
    if (std::string_view(input).substr(i, kWord.size()) != kWord) return 1;
  }
  return 0;
}

int grandchild() {
  const pid_t pid = ::fork();
  if (pid < 0) return 5;
  if (pid == 0) {
    ::usleep(200 * 1000);
    write_all(1, "late\n");
    ::_exit(0);
  }
  write_all(1, "early\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "report";
  const char* arg = argc > 2 ? argv[2] : "0";
  if (mode == "report") return report();
  if (mode == "flood") return flood(std::strtoull(arg, nullptr, 10));
  if (mode == "exit") return std::atoi(arg);
  if (mode == "close-stdin") {
    ::close(0);
    return write_all(1, "closed\n") ? 0 : 3;
  }
  if (mode == "kill") {
    const int sig = std::atoi(arg);
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
    ::pause();
    return 6;
  }
  if (mode == "grandchild") return grandchild();
  if (mode == "echo") return write_all(1, read_all(0)) ? 0 : 3;
  write_all(2, "probe: unknown mode\n");
  return 2;
}
