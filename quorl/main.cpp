// quorl, reference build: only the session-start hook of the tool.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session_start.hpp"

namespace {

#ifdef _WIN32
// The C runtime's descriptors, in binary mode (see main): the answer's
// bytes are the same as on every other system.
int write_some(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size > 1U << 30U ? 1U << 30U : size));
}
int read_some(int fd, char* data, std::size_t size) { return ::_read(fd, data, static_cast<unsigned>(size)); }
#else
ssize_t write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
ssize_t read_some(int fd, char* data, std::size_t size) { return ::read(fd, data, size); }
#endif

// A variable of the environment as a path: on Windows read as UTF-16, so a
// home under a user name like Zoë reaches the tool whatever the code page.
std::optional<std::filesystem::path> env_path(const char* name) {
#ifdef _WIN32
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = ::_wgetenv(wide.c_str());
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return std::filesystem::path(value);
#else
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
#endif
}

constexpr std::string_view kUsage =
    "usage: quorl plugin-session-start < hook-input.json\n"
    "\n"
    "Reads a session-start hook input on standard input and prints the hook's answer.\n";

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = write_some(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_all(int fd, std::string& into) {
  char chunk[16384];
  for (;;) {
    const auto n = read_some(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    into.append(chunk, static_cast<std::size_t>(n));
  }
}

int plugin_session_start() {
  std::string input;
  if (!read_all(0, input)) {
    write_all(2, std::string("quorl: plugin-session-start: cannot read the hook input: ") + std::strerror(errno) + "\n");
    return 1;
  }
  quorl::HookContext context{env_path("TROV_HOME"), false};
  if (const char* child = std::getenv("QUORL_HANDOFF_CHILD"); child != nullptr) {
    context.handoff_child = std::string_view(child) == "1";
  }
  const quorl::HookAnswer answer = quorl::session_start(input, context);
  const bool written = write_all(1, answer.out);
  write_all(2, answer.err);
  return written ? answer.exit_code : 1;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Text mode would turn LF into CR LF on the way out and CR LF into LF on
  // the way in.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
#endif
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "plugin-session-start" && argc == 2) return plugin_session_start();
  if ((command == "--help" || command == "-h") && argc == 2) {
    write_all(1, kUsage);
    return 0;
  }
  write_all(2, command.empty() ? std::string("quorl: missing subcommand\n")
                               : "quorl: unknown subcommand '" + std::string(command) + "'\n");
  write_all(2, kUsage);
  return 2;
}
