// quorl, reference build: only the session-start hook of the tool.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "session_start.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: quorl plugin-session-start < hook-input.json\n"
    "\n"
    "Reads a session-start hook input on standard input and prints the hook's answer.\n";

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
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
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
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
  quorl::HookContext context{std::nullopt, false};
  if (const char* home = std::getenv("TROV_HOME"); home != nullptr && *home != '\0') context.trov_home = home;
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
