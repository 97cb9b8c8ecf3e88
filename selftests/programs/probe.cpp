// probe MODE [ARGS...]: a child for the process tests. It reports what it was
// started with, or misbehaves in one chosen way.
//
//   report            read all stdin, then print a JSON report of argv, the
//                     process ids, the environment, open descriptors,
//                     signal state and stdin
//   flood N           write N bytes to stdout and N to stderr, interleaved,
//                     before reading stdin; then exit with 0 when stdin held
//                     exactly the bytes "flood-input" repeated, else 1
//   exit CODE         exit with CODE without reading stdin
//   close-stdin       close stdin at once, then print "closed" and exit 0
//   kill SIGNAL       kill itself with signal number SIGNAL
//   grandchild        leave a grandchild that prints "late" after the probe exited
//   echo              copy stdin to stdout
//   hang FILE         ignore SIGINT, SIGTERM and SIGHUP, leave a child that
//                     hangs too, write "PID CHILD" to FILE once both run,
//                     print "started" on stdout and "working" on stderr,
//                     and never end
//   linger            leave a child that closes its standard streams and
//                     sleeps for a minute; print its pid and exit 0
//   daemon held|closed FILE [START]
//                     leave a helper in a session of its own (fork, setsid,
//                     fork) that holds or closes stdout and stderr, write
//                     its pid to FILE (and to START, Linux, its start time
//                     in clock ticks since boot, as /proc tells it), print
//                     "daemon started" and exit 0
//   helpers N side|nested FILE
//                     leave N helpers that closed their streams, each
//                     waiting to be killed, out of the probe's process
//                     group: side by side (each in a session of its own,
//                     started the way daemon starts one) or nested (the
//                     first so, each other one the child of the one before
//                     it); write their ids, the first one's first, to FILE
//                     once all run, print "helpers started" and exit 0
//   traced FILE       (Linux) leave two helpers that closed their streams,
//                     each in a session of its own, started the way daemon
//                     starts one: one that waits to be killed, and one that
//                     traces it (PTRACE_SEIZE), never waits for it and waits
//                     to be killed too, so that once killed the first is a
//                     zombie that only its tracer sees and its parent cannot
//                     reap until the tracer ends; write their ids, the traced
//                     one's first, to FILE once it is traced, print "traced"
//                     and exit 0, or exit 4 when ptrace is refused
//   hold PATH FILE [NAME]
//                     open PATH for writing (another process's pipe, as
//                     /proc/PID/fd/1), take the name NAME (Linux: the one
//                     /proc/PID/comm shows, which may be empty), write its
//                     pid to FILE, and never end
//   exec [SETUP...] -- PROGRAM [ARGS...]
//                     change this process as asked, then exec PROGRAM: the
//                     launcher the tests use to start a program under
//                     conditions a user's shell or CI may impose. SETUP:
//                       --user NAME        drop to NAME's uid and gid (as root)
//                       --umask OCTAL      set the file-creation mask
//                       --ignore-sigchld   set SIGCHLD to SIG_IGN
//                       --ignore SIG       set signal number SIG to SIG_IGN
//                       --block SIG        block signal number SIG
//                       --rlimit RES=N     nofile, stack, nproc, as, fsize or
//                                          core (bytes for all but nofile and
//                                          nproc), soft and hard
//                       --stdout PATH      open PATH for writing as stdout
//                       --append FD PATH   open PATH for appending as FD
//                       --no-proc          (root) in a mount namespace of its
//                                          own, an empty tmpfs over /proc
//                       --pid-namespace FILE
//                                          (root) fork into a new PID
//                                          namespace with its own /proc, where
//                                          the rest runs as its first process;
//                                          write that process's id (as seen
//                                          here) to FILE, wait, and end as it
//                                          ended
//                       --nonblock-stdout  set O_NONBLOCK on stdout
//                       --close FD         close descriptor FD
//                       --refuse CALL=ERRNO
//                                          (Linux, built with libseccomp)
//                                          make system call CALL fail with
//                                          ERRNO from the exec on, as a
//                                          container's seccomp filter does;
//                                          repeatable, applied last
//                       --refuse-prctl OPTION ERRNO
//                                          (Linux) fail prctl(OPTION, ...)
//                                          with ERRNO, here and in all it
//                                          starts, by a seccomp filter
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#endif
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "child_io.hpp"
#include "daemon.hpp"
#include "descriptors.hpp"
#include "refused_calls.hpp"

#if TROV_PROBE_SECCOMP
#include <seccomp.h>

#include <cstdint>
#include <vector>
#endif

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

int report(int argc, char** argv) {
  const std::string input = read_all(0);
  nlohmann::json out;
  out["stdin_hex"] = hex(input);
  out["argv_hex"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) out["argv_hex"].push_back(hex(argv[i]));
  out["pid"] = ::getpid();
  out["ppid"] = ::getppid();
  out["pgid"] = ::getpgrp();
  // Raw bytes may not be UTF-8; hex keeps the report lossless.
  out["env_hex"] = nlohmann::json::array();
  for (char** e = environ; *e != nullptr; ++e) out["env_hex"].push_back(hex(*e));
  // Left out when they cannot be counted, which fails every check of them.
  if (const auto fds = descriptors::open_descriptors()) out["fds"] = *fds;
  sigset_t mask;
  sigemptyset(&mask);
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  out["blocked"] = nlohmann::json::array();
  out["not_default"] = nlohmann::json::array();
#ifdef SIGRTMIN
  const int last = SIGRTMIN;  // the real-time signals are the C library's to use
#else
  const int last = NSIG;
#endif
  for (int sig = 1; sig < last; ++sig) {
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

[[noreturn]] void hang(const char* file) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_IGN);
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  const std::string partial = std::string(file) + ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  write_all(fd, std::to_string(::getpid()) + " " + std::to_string(child) + "\n");
  ::close(fd);
  ::rename(partial.c_str(), file);
  write_all(1, "started\n");
  write_all(2, "working\n");
  for (;;) ::pause();
}

int linger() {
  const pid_t child = ::fork();
  if (child < 0) return 5;
  if (child == 0) {
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    ::sleep(60);
    ::_exit(0);
  }
  return write_all(1, std::to_string(child) + "\n") ? 0 : 3;
}

int fail(const std::string& what);
void write_whole(const std::string& file, const std::string& text);

// Each helper sends its id down `ids` and closes it, so that the end of the
// pipe's data means every helper runs.
[[noreturn]] void be_helpers(int count, int ids) {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  for (int left = count;; --left) {
    write_all(ids, std::to_string(::getpid()) + "\n");
    if (left == 1 || ::fork() != 0) break;
  }
  ::close(ids);
  for (;;) ::pause();
}

int helpers(int count, bool nested, const char* file) {
  int ids[2];
  if (count < 1 || ::pipe(ids) != 0) return fail("cannot make a pipe");
  for (int i = 0; i < (nested ? 1 : count); ++i) {
    const pid_t first = ::fork();
    if (first < 0) return fail("cannot fork");
    if (first == 0) {
      ::close(ids[0]);
      ::setsid();
      const pid_t second = ::fork();
      if (second != 0) ::_exit(second > 0 ? 0 : 1);
      be_helpers(nested ? count : 1, ids[1]);
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("cannot start a helper");
  }
  ::close(ids[1]);
  write_whole(file, read_all(ids[0]));
  return write_all(1, "helpers started\n") ? 0 : 3;
}

#ifdef __linux__
// Starts a helper out of this process's group and session (fork, setsid,
// fork), its streams on /dev/null, that runs `body` (which never returns)
// with the end of a pipe to say what it has to say down and close. Returns
// what it said, once it closed that end.
template <typename Body>
std::string start_aside(Body body) {
  int said[2];
  if (::pipe(said) != 0) return {};
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(said[0]);
    ::setsid();
    const pid_t second = ::fork();
    if (second != 0) ::_exit(second > 0 ? 0 : 1);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    body(said[1]);
    ::_exit(1);
  }
  ::close(said[1]);
  int status = 0;
  while (first > 0 && ::waitpid(first, &status, 0) < 0) {
  }
  std::string text = first > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? read_all(said[0]) : "";
  ::close(said[0]);
  return text;
}

int traced(const char* file) {
  const std::string held = start_aside([](int said) {
    write_all(said, std::to_string(::getpid()));
    ::close(said);
    for (;;) ::pause();
  });
  const pid_t pid = static_cast<pid_t>(std::atol(held.c_str()));
  if (pid <= 0) return fail("cannot start the helper to trace");
  const std::string tracer = start_aside([pid](int said) {
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
      write_all(said, std::string("refused: ") + std::strerror(errno));
      ::_exit(0);
    }
    write_all(said, std::to_string(::getpid()));
    ::close(said);
    for (;;) ::pause();
  });
  if (tracer.empty()) return fail("cannot start the tracer");
  if (std::atol(tracer.c_str()) <= 0) {
    write_all(2, "probe traced: PTRACE_SEIZE " + tracer + "\n");
    return 4;
  }
  write_whole(file, held + " " + tracer + "\n");
  return write_all(1, "traced\n") ? 0 : 3;
}
#endif

int fail(const std::string& what) {
  write_all(2, "probe exec: " + what + ": " + std::strerror(errno) + "\n");
  return 125;
}

std::string read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const std::string text = read_all(fd);
  ::close(fd);
  return text;
}

// Writes `text` to `file` whole or not at all.
void write_whole(const std::string& file, const std::string& text) {
  const std::string partial = file + ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  write_all(fd, text);
  ::close(fd);
  ::rename(partial.c_str(), file.c_str());
}

[[noreturn]] void hold(const char* path, const char* file, const char* name) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) ::_exit(fail(std::string("cannot open ") + path));
#ifdef __linux__
  if (name != nullptr && ::prctl(PR_SET_NAME, name, 0UL, 0UL, 0UL) != 0) ::_exit(fail("cannot take a name"));
#else
  static_cast<void>(name);
#endif
  write_whole(file, std::to_string(::getpid()) + "\n");
  for (;;) ::pause();
}

#ifdef __linux__
// Mounts are made private first, so that nothing done here reaches the
// namespace this was started from.
bool private_mounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The first process of a new PID namespace returns and goes on; this one
// tells its id and ends the way it ended.
void into_pid_namespace(const char* file) {
  if (::unshare(CLONE_NEWPID) != 0) ::_exit(fail("cannot make a PID namespace"));
  const pid_t first = ::fork();
  if (first < 0) ::_exit(fail("cannot fork into the PID namespace"));
  if (first == 0) {
    if (!private_mounts() || ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      ::_exit(fail("cannot mount the namespace's /proc"));
    }
    return;
  }
  write_whole(file, std::to_string(first) + "\n");
  int status = 0;
  while (::waitpid(first, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

// An empty tmpfs over /proc, seen only from here on.
bool hide_proc() { return private_mounts() && ::mount("none", "/proc", "tmpfs", 0, "size=16k") == 0; }
#else
// Namespaces are Linux's: elsewhere the options that need them fail.
bool hide_proc() { return false; }
void into_pid_namespace(const char*) { ::_exit(fail("no PID namespaces on this system")); }
#endif

#if TROV_PROBE_SECCOMP
// A filter that lets every call through but the refused ones, which fail
// with their errno. libseccomp also sets no_new_privs, which lets a process
// without privileges load it.
bool refuse_calls(const std::vector<std::pair<std::string, int>>& refused) {
  if (refused.empty()) return true;
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return false;
  bool ok = true;
  for (const auto& [call, error] : refused) {
    const int number = ::seccomp_syscall_resolve_name(call.c_str());
    ok = ok && number != __NR_SCMP_ERROR && ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), number, 0) == 0;
  }
  ok = ok && ::seccomp_load(ctx) == 0;
  ::seccomp_release(ctx);
  return ok;
}
#endif

int exec_with(int argc, char** argv) {
#if TROV_PROBE_SECCOMP
  std::vector<std::pair<std::string, int>> refused;
#endif
  int i = 2;
  for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view opt = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (opt == "--user") {
      ++i;
      const passwd* pw = ::getpwnam(value);  // NOLINT(concurrency-mt-unsafe)
      if (pw == nullptr) return fail(std::string("no user ") + value);
      if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
        return fail(std::string("cannot become ") + value);
      }
    } else if (opt == "--umask") {
      ++i;
      ::umask(static_cast<mode_t>(std::strtoul(value, nullptr, 8)));
    } else if (opt == "--ignore-sigchld") {
      ::signal(SIGCHLD, SIG_IGN);
    } else if (opt == "--ignore") {
      ++i;
      if (::signal(std::atoi(value), SIG_IGN) == SIG_ERR) return fail(std::string("cannot ignore signal ") + value);
    } else if (opt == "--block") {
      ++i;
      sigset_t set;
      sigemptyset(&set);
      if (sigaddset(&set, std::atoi(value)) != 0 || ::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        return fail(std::string("cannot block signal ") + value);
      }
    } else if (opt == "--no-proc") {
      if (!hide_proc()) return fail("cannot hide /proc");
    } else if (opt == "--pid-namespace") {
      ++i;
      into_pid_namespace(value);
    } else if (opt == "--rlimit") {
      ++i;
      const std::string_view setting = value;
      const std::size_t eq = setting.find('=');
      const std::string_view res = setting.substr(0, eq);
      const rlim_t n = std::strtoull(value + eq + 1, nullptr, 10);
      int resource = -1;
      if (res == "nofile") resource = RLIMIT_NOFILE;
      if (res == "stack") resource = RLIMIT_STACK;
      if (res == "nproc") resource = RLIMIT_NPROC;
      if (res == "as") resource = RLIMIT_AS;
      if (res == "fsize") resource = RLIMIT_FSIZE;
      if (res == "core") resource = RLIMIT_CORE;
      const rlimit limit{n, n};
      if (resource < 0 || ::setrlimit(resource, &limit) != 0) return fail("cannot set " + std::string(setting));
    } else if (opt == "--stdout") {
      ++i;
      const int fd = ::open(value, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0) return fail(std::string("cannot open ") + value);
      ::close(fd);
    } else if (opt == "--append") {
      const char* path = i + 2 < argc ? argv[i + 2] : "";
      i += 2;
      const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0 || ::dup2(fd, std::atoi(value)) < 0) return fail(std::string("cannot open ") + path);
      ::close(fd);
    } else if (opt == "--close") {
      ++i;
      ::close(std::atoi(value));
    } else if (opt == "--refuse-prctl") {
      const char* error = i + 2 < argc ? argv[i + 2] : "";
      i += 2;
      if (!refused_calls::refuse_prctl(static_cast<unsigned>(std::atoi(value)), static_cast<unsigned>(std::atoi(error)))) {
        return fail(std::string("cannot refuse prctl option ") + value);
      }
    } else if (opt == "--nonblock-stdout") {
      if (::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK) != 0) return fail("cannot make stdout non-blocking");
    } else if (opt == "--refuse") {
      ++i;
#if TROV_PROBE_SECCOMP
      const std::string_view setting = value;
      const std::size_t eq = setting.find('=');
      if (eq == std::string_view::npos) return fail("--refuse takes CALL=ERRNO");
      refused.emplace_back(std::string(setting.substr(0, eq)), std::atoi(value + eq + 1));
#else
      return fail("this probe was built without libseccomp: it cannot refuse a system call");
#endif
    } else {
      write_all(2, "probe exec: unknown setup " + std::string(opt) + "\n");
      return 125;
    }
  }
  if (i + 1 >= argc) {
    write_all(2, "probe exec: no program after --\n");
    return 125;
  }
#if TROV_PROBE_SECCOMP
  if (!refuse_calls(refused)) return fail("cannot install the seccomp filter");
#endif
  ::execv(argv[i + 1], argv + i + 1);
  return fail(std::string("cannot exec ") + argv[i + 1]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "report";
  const char* arg = argc > 2 ? argv[2] : "0";
  if (mode == "report") return report(argc, argv);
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
  if (mode == "exec") return exec_with(argc, argv);
  if (mode == "hang") hang(arg);
  if (mode == "linger") return linger();
  if (mode == "hold" && argc > 3) hold(argv[2], argv[3], argc > 4 ? argv[4] : nullptr);
  if (mode == "helpers" && argc > 4) return helpers(std::atoi(argv[2]), std::string_view(argv[3]) == "nested", argv[4]);
#ifdef __linux__
  if (mode == "traced" && argc > 2) return traced(argv[2]);
#endif
  if (mode == "daemon" && argc > 3) {
    // daemon held|closed PIDFILE: leaves a helper in a session of its own,
    // says so and exits.
    if (!child_io::start_daemon(std::string_view(argv[2]) == "held", argv[3])) return 96;
    if (argc > 4) {
      // Field 22 of /proc/PID/stat, counted from the end of the name.
      const int fd = ::open(argv[3], O_RDONLY | O_CLOEXEC);
      char pid[32] = {};
      const ssize_t n = fd >= 0 ? ::read(fd, pid, sizeof pid - 1) : -1;
      if (fd >= 0) ::close(fd);
      const std::string stat = n > 0 ? read_text("/proc/" + std::to_string(std::atol(pid)) + "/stat") : "";
      const std::size_t close = stat.rfind(')');
      std::string field;
      if (close != std::string::npos) {
        std::size_t at = close + 1;
        for (int i = 3; i <= 22 && at < stat.size(); ++i) {
          const std::size_t begin = stat.find_first_not_of(' ', at);
          const std::size_t end = stat.find(' ', begin);
          field = stat.substr(begin, end - begin);
          at = end;
        }
      }
      if (field.empty()) return 97;
      write_whole(argv[4], field + "\n");
    }
    return write_all(1, "daemon started\n") ? 0 : 3;
  }
  write_all(2, "probe: unknown mode\n");
  return 2;
}
