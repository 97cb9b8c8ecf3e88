// Signals on POSIX systems: their names, the process's own dispositions, and
// the watch that turns interruptions into an orderly stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <tuple>

#include "platform.hpp"
#include "posix/config.hpp"
#include "posix/reaper.hpp"
#include "posix/fd.hpp"
#include "trov/error.hpp"

namespace trov::platform {

std::string signal_name(int number) {
#if TROV_HAVE_SIGABBREV_NP
  const char* abbrev = ::sigabbrev_np(number);
  if (abbrev == nullptr) return {};
  return std::string("SIG") + abbrev;
#elif TROV_HAVE_SIG2STR
  char abbrev[SIG2STR_MAX];
  if (::sig2str(number, abbrev) != 0) return {};
  return std::string("SIG") + abbrev;
#else
  // The signals POSIX names, for systems that cannot name them themselves.
  static constexpr struct {
    int number;
    const char* name;
  } kNames[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},     {SIGQUIT, "SIGQUIT"},     {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},   {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},   {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},   {SIGTERM, "SIGTERM"},     {SIGCHLD, "SIGCHLD"},
      {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"},   {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},     {SIGXCPU, "SIGXCPU"},     {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGSYS, "SIGSYS"},
  };
  for (const auto& n : kNames) {
    if (n.number == number) return n.name;
  }
  return {};
#endif
}

int broken_pipe_signal() noexcept { return SIGPIPE; }

Inherited prepare_process() noexcept {
  Inherited inherited;
  struct sigaction pipe {};
  inherited.broken_pipe_ignored = ::sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_IGN;
  // What escapes a tool's process group comes back here, to be ended with
  // the tool's run.
  become_subreaper();
  // Whoever started us may have ignored SIGCHLD, which would let the system
  // reap our children before their status is read.
  struct sigaction chld {};
  if (::sigaction(SIGCHLD, nullptr, &chld) == 0 &&
      (chld.sa_handler == SIG_IGN || (chld.sa_flags & SA_NOCLDWAIT) != 0)) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, nullptr);
  }
  // A closed report pipe is then an EPIPE the runner handles, and a write
  // past a file-size limit (ulimit -f) an EFBIG, not a death that would
  // leave a temporary home and a tool behind.
  static_cast<void>(::signal(SIGPIPE, SIG_IGN));
  static_cast<void>(::signal(SIGXFSZ, SIG_IGN));
  return inherited;
}

void end_by_signal(int number) noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(number, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  static_cast<void>(::raise(number));
}

namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The write end of the watch's self-pipe: a handler can reach nothing but a
// global, and there is at most one watch per process.
std::atomic<int> wake_fd{-1};

extern "C" void on_interrupt(int number) {
  const int saved = errno;
  const int fd = wake_fd.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(number);
    static_cast<void>(::write(fd, &byte, 1));
  }
  errno = saved;
}

}  // namespace

struct SignalWatch::State {
  std::function<void(int)> on_signal;
  int output = -1;  // a pipe to watch for a lost reader, or -1
  Fd signal_read, signal_write, quit_read, quit_write;
  struct sigaction old[std::size(kWatched)] = {};
  bool caught[std::size(kWatched)] = {};
  // The caught signals that were blocked when the watch began, blocked
  // again when it ends.
  sigset_t unblocked{};
  std::thread thread;

  // Gives the signals back as the watch found them.
  void restore() noexcept {
    ::pthread_sigmask(SIG_BLOCK, &unblocked, nullptr);
    for (std::size_t i = 0; i < std::size(kWatched); ++i) {
      if (caught[i]) ::sigaction(kWatched[i], &old[i], nullptr);
    }
    wake_fd.store(-1);
  }

  void watch() {
    for (;;) {
      pollfd fds[3] = {{signal_read.get(), POLLIN, 0}, {quit_read.get(), POLLIN, 0}, {output, 0, 0}};
      const nfds_t n = output >= 0 ? 3 : 2;
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        unsigned char bytes[16];
        const ssize_t got = ::read(signal_read.get(), bytes, sizeof bytes);
        for (ssize_t i = 0; i < got; ++i) on_signal(bytes[i]);
      }
      if (n == 3 && (fds[2].revents & (POLLERR | POLLHUP)) != 0) {
        // The reader of our report went away: the next write would fail.
        on_signal(SIGPIPE);
        output = -1;
      }
      if (fds[1].revents != 0) return;
    }
  }
};

SignalWatch::SignalWatch(std::function<void(int)> on_signal, FileHandle output) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.on_signal = std::move(on_signal);
  struct stat st {};
  if (::fstat(static_cast<int>(output), &st) == 0 && S_ISFIFO(st.st_mode)) s.output = static_cast<int>(output);
  // Non-blocking, so a handler never waits on a full pipe.
  std::tie(s.signal_read, s.signal_write) = cloexec_pipe("signals", true);
  std::tie(s.quit_read, s.quit_write) = cloexec_pipe("signals");
  wake_fd.store(s.signal_write.get());
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int sig : kWatched) sigaddset(&action.sa_mask, sig);
  sigset_t blocked;
  sigemptyset(&blocked);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  sigemptyset(&s.unblocked);
  for (std::size_t i = 0; i < std::size(kWatched); ++i) {
    if (::sigaction(kWatched[i], nullptr, &s.old[i]) != 0) continue;
    // Ignored when we started (nohup, a background job): stays ignored.
    if (s.old[i].sa_handler == SIG_IGN) continue;
    s.caught[i] = ::sigaction(kWatched[i], &action, nullptr) == 0;
    if (s.caught[i] && sigismember(&blocked, kWatched[i]) == 1) sigaddset(&s.unblocked, kWatched[i]);
  }
  // Blocked is not ignored: a caller that blocked a signal and forgot it
  // (a mask left behind across exec) still asked for its default action,
  // and a stop asked for must be a stop had. Unblocked here, before any
  // thread of the run exists, every thread made later has them unblocked;
  // one already pending is taken now.
  ::pthread_sigmask(SIG_UNBLOCK, &s.unblocked, nullptr);
  try {
    s.thread = std::thread([&s] { s.watch(); });
  } catch (...) {
    s.restore();
    throw;
  }
}

SignalWatch::~SignalWatch() {
  State& s = *state_;
  s.restore();
  const char byte = 0;
  static_cast<void>(::write(s.quit_write.get(), &byte, 1));
  s.thread.join();
}

}  // namespace trov::platform
