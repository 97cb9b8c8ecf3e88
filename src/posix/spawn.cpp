#include "posix/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>
#include <vector>

#include "posix/config.hpp"
#include "posix/fd.hpp"
#include "trov/error.hpp"

namespace trov::platform {
namespace {

// What a forked child reports before its exec: a process group it could not
// have (it goes on), or the failure that ends it: wiring its standard
// streams, or the exec itself.
constexpr int kNoGroup = 1;
constexpr int kExecFailed = 2;
constexpr int kDupFailed = 3;

// The error for a program that could not be started. A script whose #! line
// names a missing interpreter fails with ENOENT although the script exists;
// saying so keeps the message from blaming the script.
std::system_error start_error(int error, const std::string& program) {
  if (error == ENOENT) {
    const Fd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    char head[256];
    const ssize_t n = fd.open() ? ::read(fd.get(), head, sizeof head) : -1;
    if (n > 2 && head[0] == '#' && head[1] == '!') {
      const std::string_view line(head + 2, static_cast<std::size_t>(n - 2));
      const std::size_t begin = line.find_first_not_of(" \t");
      if (begin != std::string_view::npos) {
        const std::size_t end = line.find_first_of(" \t\r\n", begin);
        const std::string interpreter(line.substr(begin, end == std::string_view::npos ? end : end - begin));
        return os_error(error, "cannot start " + program + ", whose #! line names the interpreter " + interpreter);
      }
    }
  }
  return os_error(error, "cannot start " + program);
}

}  // namespace

int take_exec_report(Fd& report, const std::string& program) {
  // Records of two ints, {what, errno}, until the pipe closes on exec; a
  // failed exec is the last the child writes.
  int record[2] = {0, 0};
  int group_error = 0;
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(report.get(), reinterpret_cast<char*>(record) + have, sizeof record - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof record) continue;
    have = 0;
    if (record[0] == kNoGroup) {
      group_error = record[1];
      continue;
    }
    report.reset();
    if (record[0] == kDupFailed) throw os_error(record[1], "cannot start " + program + ": dup2 failed");
    throw start_error(record[1], program);
  }
  report.reset();
  return group_error;
}

namespace {

#if TROV_HAVE_ADDCLOSEFROM_NP || TROV_HAVE_SPAWN_CLOEXEC_DEFAULT

class SpawnActions {
 public:
  SpawnActions() {
    if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) {
      throw os_error(rc, "preparing to start a process");
    }
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (const int rc = ::posix_spawnattr_init(&attr_); rc != 0) {
      throw os_error(rc, "preparing to start a process");
    }
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() noexcept { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

void check_spawn_setup(int rc) {
  if (rc != 0) throw os_error(rc, "preparing to start a process");
}

#endif

#ifdef NSIG
constexpr int kSignals = NSIG;
#else
constexpr int kSignals = 65;
#endif

#if TROV_HAVE_CLOSE_RANGE
// Closes every descriptor from 3 up but `keep`; false when the kernel
// refused. Async-signal-safe: a bare system call.
bool close_range_around(int keep) noexcept {
  const auto range = [](unsigned first, unsigned last) {
    return first > last || ::syscall(SYS_close_range, first, last, 0U) == 0;
  };
  if (keep < 3) return range(3U, ~0U);
  const auto k = static_cast<unsigned>(keep);
  return range(3U, k - 1U) && range(k + 1U, ~0U);
}

// Whether this kernel has close_range (Linux 5.9) and lets us call it; a
// seccomp filter may refuse it. Asked once: closing a descriptor that cannot
// exist closes nothing.
bool close_range_works() noexcept {
  static const bool works = ::syscall(SYS_close_range, ~0U, ~0U, 0U) == 0;
  return works;
}
#else
bool close_range_around(int) noexcept { return false; }
bool close_range_works() noexcept { return false; }
#endif

// Tells the parent why the child cannot go on (`what`: kExecFailed or
// kDupFailed), through a pipe that closes on exec.
[[noreturn]] void exec_failed(int report, int what, int error) noexcept {
  const int record[2] = {what, error};
  static_cast<void>(::write(report, record, sizeof record));
  ::_exit(127);
}

// Whether a start failed for the call itself rather than for the program:
// a seccomp filter refuses it (EPERM, or ENOSYS as for a call the kernel
// lacks), and another way of starting may be allowed.
[[maybe_unused]] bool refused(int error) noexcept { return error == EPERM || error == ENOSYS; }

// The portable way: fork (vfork where the child may share our memory, and
// the system lets us), then set the child up with async-signal-safe calls
// only. Every descriptor from 3 up is closed, whoever opened it:
// close_range where the kernel has it, else one poll() finds the open ones
// below the descriptor limit.
Spawned fork_child(const std::string& program, char* const argv[], char* const envp[], int in, int out, int err) {
  const bool by_range = close_range_works();
  rlimit limit{};
  int open_max = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    open_max = limit.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit.rlim_cur);
  }
  std::vector<pollfd> candidates;
  if (!by_range) {
    try {
      candidates.resize(open_max > 3 ? static_cast<std::size_t>(open_max - 3) : 0);
    } catch (const std::bad_alloc&) {
      candidates.clear();  // the child then closes them one by one
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i] = {static_cast<int>(i) + 3, 0, 0};
  }

  auto [report_read, report_write] = cloexec_pipe("reporting a failed start");
  const int report = report_write.get();
  sigset_t all;
  sigfillset(&all);
  sigset_t old;
  const std::lock_guard lock(descriptor_lock());
  // No handler of ours may run in the child before its dispositions are reset.
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // Which call made the child, or failed to; volatile, as the vfork child
  // shares it until its exec.
  const char* volatile call = "fork";
  pid_t pid = -1;
#if TROV_HAVE_VFORK
  // The child only makes system calls and then execs or exits: sharing our
  // memory until then spares copying the page tables of a large suite.
  call = "vfork";
  pid = ::vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid < 0 && refused(errno)) {
    call = "fork";
    pid = ::fork();
  }
#else
  pid = ::fork();
#endif
  // The child below makes only async-signal-safe system calls on memory set
  // up beforehand, as posix_spawn's own vfork child does; the analyzer's
  // vfork rule, which allows nothing but exec, cannot know that.
  // NOLINTBEGIN(clang-analyzer-unix.Vfork)
  if (pid == 0) {
    for (int sig = 1; sig < kSignals; ++sig) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
    // Refused (a seccomp filter), the child runs on in our group: the
    // parent is told, and then ends it alone.
    if (::setpgid(0, 0) != 0) {
      const int record[2] = {kNoGroup, errno};
      static_cast<void>(::write(report, record, sizeof record));
    }
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) exec_failed(report, kDupFailed, errno);
    const auto nfds = static_cast<nfds_t>(candidates.size());
    if (by_range && close_range_around(report)) {
      // every descriptor from 3 but the report is closed
    } else if (nfds != 0 && ::poll(candidates.data(), nfds, 0) >= 0) {
      for (const pollfd& p : candidates) {
        if ((p.revents & POLLNVAL) == 0 && p.fd != report) ::close(p.fd);
      }
    } else {
      for (int fd = 3; fd < open_max; ++fd) {
        if (fd != report) ::close(fd);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv, envp);
    exec_failed(report, kExecFailed, errno);
  }
  // NOLINTEND(clang-analyzer-unix.Vfork)
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw os_error(fork_error, "cannot start " + program + ": " + std::string(call) + " failed");
  // Also from here, so the group exists before we may signal it; once the
  // child has exec'd this fails harmlessly.
  ::setpgid(pid, pid);
  // Held here, the report would never close, and its reader would wait.
  try {
    report_write.close_or_throw("closing this process's copy of the start report of " + program);
  } catch (...) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw;
  }
  // Whether the exec worked is for the caller to wait for: a real vfork
  // has told by now, but a fork (or an emulator's vfork, which forks) may
  // still be on its way there, or stuck, as qemu-user's child now and then
  // is, while a limit of the run's must still be able to end it.
  return {pid, std::move(report_read)};
}

}  // namespace

#if TROV_HAVE_ADDCLOSEFROM_NP || TROV_HAVE_SPAWN_CLOEXEC_DEFAULT

const char* spawn_path() noexcept {
#if TROV_HAVE_ADDCLOSEFROM_NP
  return "posix_spawn, closing descriptors from 3 (addclosefrom_np)";
#else
  return "posix_spawn, every descriptor close-on-exec (POSIX_SPAWN_CLOEXEC_DEFAULT)";
#endif
}

Spawned spawn_child(const std::string& program, char* const argv[], char* const envp[], int in, int out, int err) {
  SpawnActions actions;
  check_spawn_setup(::posix_spawn_file_actions_adddup2(actions.get(), in, 0));
  check_spawn_setup(::posix_spawn_file_actions_adddup2(actions.get(), out, 1));
  check_spawn_setup(::posix_spawn_file_actions_adddup2(actions.get(), err, 2));
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
#if TROV_HAVE_ADDCLOSEFROM_NP
  // Descriptors opened elsewhere in the process without close-on-exec stay out.
  check_spawn_setup(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));
#else
  // All but the three dup2 targets close on exec, whoever opened them.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  SpawnAttributes attr;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  check_spawn_setup(::posix_spawnattr_setsigdefault(attr.get(), &all));
  check_spawn_setup(::posix_spawnattr_setsigmask(attr.get(), &none));
  // A group of its own: ending the run ends everything the child started,
  // and nothing else.
  check_spawn_setup(::posix_spawnattr_setpgroup(attr.get(), 0));
  check_spawn_setup(::posix_spawnattr_setflags(attr.get(), flags));
  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv, envp); rc != 0) {
    // A container's seccomp filter may refuse the call posix_spawn makes
    // (clone3 under Docker before 20.10.10) or its setpgid, where fork is
    // allowed; an exec that fails for the program fails there again, and
    // is then named as such.
    if (refused(rc)) return fork_child(program, argv, envp, in, out, err);
    throw start_error(rc, program);
  }
  return {pid, Fd()};
}

#else

const char* spawn_path() noexcept {
  if (close_range_works()) {
    return TROV_HAVE_VFORK ? "vfork and exec, closing descriptors from 3 with close_range"
                           : "fork and exec, closing descriptors from 3 with close_range";
  }
  return TROV_HAVE_VFORK ? "vfork and exec, closing every descriptor from 3 found open"
                         : "fork and exec, closing every descriptor from 3 found open";
}

Spawned spawn_child(const std::string& program, char* const argv[], char* const envp[], int in, int out, int err) {
  return fork_child(program, argv, envp, in, out, err);
}

#endif

}  // namespace trov::platform
