// The floor of the suite: the four tool runs of the suite with nothing but
// the work they cannot do without. For each: make a home, point the
// variables at it, start quorl with three pipes, feed it, capture both
// outputs, wait, remove the home. The fourth case also registers the live
// instance its tool run reads, as the suite's test does.
//
//   suite_floor QUORL
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "floor.hpp"

extern "C" char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

constexpr std::string_view kStartup = R"({"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"})";
constexpr std::string_view kVelin =
    R"({"source":"startup","agent_type":"velin","session_id":"00000000-0000-4000-8000-000000000000"})";
constexpr std::string_view kClear = R"({"source":"clear","session_id":"00000000-0000-4000-8000-000000000000"})";
constexpr std::string_view kRecord =
    R"({"quorl_id":"phase33-test-clear","started":"2026-05-16 00:00:00 PDT","mode":"listen","pid":1,)"
    R"("session_id":"00000000-0000-4000-8000-000000000000","state":"live","parent_pid":1})";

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

bool write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok = write_all(fd, bytes);
  return ::close(fd) == 0 && ok;
}

// One tool run; returns its wait status, or -1 when it could not be made.
int run_tool(const char* quorl, std::string_view input, std::string& out, std::string& err) {
  int in[2];
  int o[2];
  int e[2];
  if (!bench::cloexec_pipe(in) || !bench::cloexec_pipe(o) || !bench::cloexec_pipe(e)) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, o[1], 1);
  posix_spawn_file_actions_adddup2(&actions, e[1], 2);
  char* argv[] = {const_cast<char*>(quorl), const_cast<char*>("plugin-session-start"), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, quorl, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(o[1]);
  ::close(e[1]);
  if (rc != 0) return -1;
  // The payload is far smaller than a pipe: it never blocks.
  write_all(in[1], input);
  ::close(in[1]);
  char buffer[65536];
  pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

struct Case {
  std::string_view input;
  const char* extra_name;
  const char* extra_value;
  bool live_record;
  bool expect_tag;
};

bool run_case(const char* quorl, const Case& c) {
  char home[] = "/tmp/auto-pick-XXXXXX";
  if (::mkdtemp(home) == nullptr) return false;
  ::setenv("TROV_HOME", home, 1);
  ::setenv("HOME", home, 1);
  ::setenv("USERPROFILE", home, 1);
  if (c.extra_name != nullptr) ::setenv(c.extra_name, c.extra_value, 1);
  const std::string base(home);
  const std::string dir = base + "/quorlery/phase33-test-clear";
  bool ok = true;
  if (c.live_record) {
    ok = ::mkdir((base + "/quorlery").c_str(), 0777) == 0 && ::mkdir(dir.c_str(), 0777) == 0 &&
         write_file(dir + "/ready", "") && write_file(dir + "/info.json", kRecord);
  }
  std::string out;
  std::string err;
  ok = ok && run_tool(quorl, c.input, out, err) == 0;
  const bool tagged = out.find("<trov-live-auto-pick>") != std::string::npos;
  ok = ok && tagged == c.expect_tag;
  if (c.extra_name != nullptr) ::unsetenv(c.extra_name);
  if (c.live_record) {
    ::unlink((dir + "/ready").c_str());
    ::unlink((dir + "/info.json").c_str());
    ::rmdir(dir.c_str());
    ::rmdir((base + "/quorlery").c_str());
  }
  return ::rmdir(home) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    write_all(2, "usage: suite_floor QUORL\n");
    return 2;
  }
  const Case cases[] = {
      {kClear, "QUORL_SESSION_ID", "00000000-0000-4000-8000-000000000000", true, false},
      {kStartup, nullptr, nullptr, false, true},
      {kStartup, "QUORL_HANDOFF_CHILD", "1", false, false},
      {kVelin, nullptr, nullptr, false, false},
  };
  for (const Case& c : cases) {
    if (!run_case(argv[1], c)) {
      write_all(2, "suite_floor: a tool run went wrong\n");
      return 1;
    }
  }
  return 0;
}
