// Child processes on POSIX systems: spawning with three pipes into a
// process group of its own, capturing both outputs while the input is fed,
// and ending the group when a limit cuts the run short.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <utility>

#include "platform.hpp"
#include "posix/capture_memory.hpp"
#include "posix/child_exit.hpp"
#include "posix/config.hpp"
#include "posix/fd.hpp"
#include "posix/reaper.hpp"
#include "posix/run_watch.hpp"
#include "posix/spawn.hpp"
#include "trov/error.hpp"

namespace trov::platform {
namespace {

using Clock = std::chrono::steady_clock;

#if TROV_HAVE_F_SETPIPE_SZ
constexpr int kPipeSize = 1 << 20;
#endif

// Moves a descriptor to 3 or above, so that wiring the child's 0, 1 and 2
// can never overwrite another pipe end when the suite runs with a standard
// stream closed.
void lift(Fd& fd) {
  if (fd.get() >= 3) return;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw os_error(errno, "duplicating a pipe descriptor");
  fd = Fd(moved);
}

// A pipe whose ends close on exec: a child started concurrently elsewhere in
// the process must not hold them open.
std::pair<Fd, Fd> make_pipe() {
  std::pair<Fd, Fd> ends = cloexec_pipe("a child's standard stream");
  lift(ends.first);
  lift(ends.second);
  return ends;
}

void set_nonblocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    throw os_error(errno, "making a pipe non-blocking");
  }
}

// How long to wait in poll() before `deadline`: -1 for none, rounded up so
// that a wake-up never comes before the deadline.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

bool passed(const std::optional<Clock::time_point>& deadline) { return deadline && Clock::now() >= *deadline; }

// A started child, leader of its own process group. The group is signalled
// only while the leader is unreaped, so its id cannot have been reused; if
// the run is abandoned the whole group is killed and the leader reaped, so
// an error in the parent never leaves a process behind.
class Child {
 public:
  Child(pid_t pid, std::string program, RunWatch* watch) noexcept
      : pid_(pid), program_(std::move(program)), watch_(watch) {
    if (watch_ != nullptr) {
      const std::lock_guard lock(watch_->state().mutex);
      watch_->state().pid = pid_;
      watch_->state().program = program_;
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    end();
    unwatch();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Kills the leader and everything still in its group. The leader is
  // signalled on its own too: one the system kept from a group of its own
  // runs in ours, where its group's id names no group.
  void end() const noexcept {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  // Tells whether the leader has exited, leaving it unreaped.
  [[nodiscard]] bool exited() {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) == 0) return reports_exit(info, pid_);
      if (errno != EINTR) fail(errno);
    }
  }

  // Waits for the leader's exit without reaping it. Returns false when
  // `wake` became readable or `deadline` passed first.
  [[nodiscard]] bool wait_exit(const Fd& wake, const std::optional<Clock::time_point>& deadline) {
    if (!wake.open() && !deadline) {
      siginfo_t info{};
      int answer = 0;
      while ((answer = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
      }
      if (answer != 0) fail(errno);
      if (reports_exit(info, pid_)) return true;
      // A stop taken for an exit (macOS): asking again would answer the
      // same at once, so the leader is looked at with a pause, as below.
    }
    if (exited()) return true;
    // A process descriptor turns readable at the exit; without one, the
    // leader is looked at again with a growing pause.
    const Fd exit_fd = open_pidfd();
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      pollfd fds[2];
      nfds_t n = 0;
      if (wake.open()) fds[n++] = {wake.get(), POLLIN, 0};
      if (exit_fd.open()) fds[n++] = {exit_fd.get(), POLLIN, 0};
      int timeout = poll_timeout(deadline);
      if (!exit_fd.open()) timeout = timeout < 0 ? static_cast<int>(pause.count()) : std::min(timeout, static_cast<int>(pause.count()));
      if (::poll(fds, n, timeout) < 0 && errno != EINTR) throw os_error(errno, "waiting for " + program_);
      if (wake.open() && (fds[0].revents & POLLIN) != 0) return false;
      if (exited()) return true;
      if (passed(deadline)) return false;
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }

  // Ends what is left of the group and collects the leader's status.
  ExitStatus reap() {
    end();
    unwatch();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) fail(errno);
    }
    pid_ = -1;
    if (WIFSIGNALED(status)) return ExitStatus::signaled(WTERMSIG(status), WCOREDUMP(status));
    return ExitStatus::exited(static_cast<std::uint32_t>(WEXITSTATUS(status)));
  }

 private:
  // The watch stops looking at the leader before it is reaped, so that it
  // never asks about an id that may have been reused.
  void unwatch() noexcept {
    if (watch_ == nullptr) return;
    const std::lock_guard lock(watch_->state().mutex);
    watch_->state().pid = -1;
    watch_->state().pipes.clear();
  }

  // A wait that failed means the child is no longer ours to signal.
  [[noreturn]] void fail(int error) {
    unwatch();
    pid_ = -1;
    throw os_error(error, "waiting for " + program_);
  }

  [[nodiscard]] Fd open_pidfd() const noexcept {
#if TROV_HAVE_PIDFD_OPEN
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
#else
    return Fd();
#endif
  }

  pid_t pid_;
  std::string program_;
  RunWatch* watch_;
};

// The pipe an output is read from, as /proc names it in the holders' tables.
std::pair<dev_t, ino_t> pipe_identity(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Finishes "... and was ended" for a run cut short at its time limit: true
// to what was and was not ended, given what the sweep could not end,
// whether the output is still held open by something of the tool's, and
// `group_error`, what kept the child from a process group of its own (0:
// nothing did).
std::string ended_text(const Swept& swept, bool output_held, const std::vector<std::pair<dev_t, ino_t>>& pipes,
                       int group_error) {
  if (!swept.stuck.empty()) return "with everything it started but " + listed(swept.stuck) + ", which would not end";
  // Without a group, only what came back to a reaper was ended with it.
  const std::string with = group_error == 0 ? "with its process group"
                                            : std::string("alone, as it could not be given a process group of its own (") +
                                                  os_error(group_error, "setpgid").what() + ")";
  if (output_held) {
    std::vector<std::string> holders;
    for (const pid_t pid : pipe_holders(pipes)) holders.push_back(process_text(pid));
    if (holders.empty()) return with + ", but something it started still holds its output open";
    return with + ", but not " + listed(holders) + ", which " + (holders.size() == 1 ? "holds" : "hold") +
           " its output open";
  }
  if (swept.untold) {
    return with + (group_error == 0 ? ", but not what it started outside the group" : ", but not what it started") +
           ", which without /proc cannot be told from the processes this one started before";
  }
  // Without a reaper, whatever left the group (or, with none, whatever the
  // child started) went where this cannot see.
  if (!reaps_escaped()) return group_error == 0 ? with : with + ", and not what it started";
  return "with everything it started";
}

// Blocks SIGPIPE on this thread while the input is written, so a child that
// closes its input early yields EPIPE instead of killing the process; a
// SIGPIPE raised meanwhile is consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() noexcept {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    // sigwait only once the signal is known to be pending, so it cannot
    // block; macOS has no sigtimedwait.
    sigset_t pending;
    sigemptyset(&pending);
    if (raised_ && !was_pending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      int consumed = 0;
      static_cast<void>(::sigwait(&pipe_set_, &consumed));
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_raised() noexcept { raised_ = true; }

 private:
  sigset_t pipe_set_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

// Reads what is available; returns false once the stream is over. A full
// buffer grows only once more output is known to come: a probe read on the
// stack first, so that output ending where the room does (or a stream that
// stays empty) grows nothing at its end, where growing can mean a copy.
bool drain(Fd& fd, ByteBuffer& into) {
  for (;;) {
    ssize_t n = 0;
    if (into.size() < into.capacity()) {
      n = ::read(fd.get(), into.room(1), into.capacity() - into.size());
    } else {
      char probe[4096];
      n = ::read(fd.get(), probe, sizeof probe);
      if (n > 0) std::memcpy(grown_room(into), probe, static_cast<std::size_t>(n));
    }
    if (n > 0) {
      into.commit(static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    // A stream whose reading failed counts as empty.
    into = ByteBuffer();
    break;
  }
  fd.reset();
  return false;
}

// Reads what is left of `fd` into `into` until its writers are gone, for a
// moment: processes killed just now may still be closing their ends. True
// when something still holds it open afterwards.
bool held_after_drain(Fd& fd, ByteBuffer& into) {
  const auto end = Clock::now() + std::chrono::milliseconds(200);
  while (fd.open()) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, poll_timeout(end)) < 0 && errno != EINTR) return true;
    if (p.revents != 0 && !drain(fd, into)) return false;
    if (passed(end)) return true;
  }
  return false;
}

// Waits, where the start reports on `report`, until the child has exec'd:
// false when `wake` or `deadline` comes first. Throws when the exec failed.
// Sets `group_error` to what kept the child from a group of its own.
bool await_exec(Fd& report, const Fd& wake, const std::optional<Clock::time_point>& deadline,
                const std::string& program, int& group_error) {
  while (report.open()) {
    pollfd fds[2] = {{report.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, wake.open() ? 2 : 1, poll_timeout(deadline)) < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, "waiting for " + program + " to start");
    }
    if (fds[0].revents != 0) {
      group_error = take_exec_report(report, program);
      return true;
    }
    if (fds[1].revents != 0 || passed(deadline)) return false;
  }
  return true;
}

// A process that ignores SIGCHLD has its children reaped by the system: their
// exit cannot be collected, and their ids may be reused while we still hold them.
void require_collectable_children(const std::string& program) {
  struct sigaction action {};
  if (::sigaction(SIGCHLD, nullptr, &action) != 0) return;
  if (action.sa_handler == SIG_IGN || (action.sa_flags & SA_NOCLDWAIT) != 0) {
    throw os_error(ECHILD, "cannot start " + program +
                               ": this process ignores SIGCHLD, so the exit of a child cannot be collected");
  }
}

// The variables a command sets, as NAME=VALUE entries: what the command
// starts carries them, which tells it where nothing else can.
std::vector<std::string> escape_marks(const Command& command) {
  std::vector<std::string> marks;
  for (const auto& [name, value] : command.env_changes()) {
    if (value) marks.push_back(name + "=" + *value);
  }
  return marks;
}

}  // namespace

unsigned long process_id() noexcept { return static_cast<unsigned long>(::getpid()); }

Output run(const Command& command, const RunLimits& limits) {
  const std::string& program = command.program();
  if (limits.stop.stop_requested()) throw Interrupted(false);
  require_collectable_children(program);

  auto [in_read, in_write] = make_pipe();
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();

  std::vector<char*> argv;
  argv.reserve(command.args().size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : command.args()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env = command.environment(environment_entries());
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A stop request from another thread wakes the wait through this pipe.
  Fd wake_read;
  Fd wake_write;
  if (limits.stop.stop_possible()) std::tie(wake_read, wake_write) = make_pipe();
  const int wake_fd = wake_write.get();
  const StopCallback on_stop(limits.stop, [wake_fd] {
    const char byte = 1;
    static_cast<void>(::write(wake_fd, &byte, 1));
  });
  if (limits.stop.stop_requested()) throw Interrupted(false);

  // Before the start, so that whatever escapes the child counts as this run's.
  RunInFlight flight(program, escape_marks(command));
  Spawned spawned = spawn_child(program, argv.data(), envp.data(), in_read.get(), out_write.get(), err_write.get());
  flight.started(spawned.pid);
  Child child(spawned.pid, program, limits.watch);
  const std::vector<std::pair<dev_t, ino_t>> pipes = {pipe_identity(out_read), pipe_identity(err_read)};
  if (limits.watch != nullptr) {
    const std::lock_guard lock(limits.watch->state().mutex);
    limits.watch->state().pipes = pipes;
  }
  const std::optional<Clock::time_point> deadline =
      limits.timeout ? std::optional(Clock::now() + *limits.timeout) : std::nullopt;
  // The tool's ends, which this process must not hold: its reads would
  // never see the end of the output.
  const std::string closing = "closing this process's copy of a pipe to " + program;
  in_read.close_or_throw(closing);
  out_write.close_or_throw(closing);
  err_write.close_or_throw(closing);

  set_nonblocking(in_write);
  set_nonblocking(out_read);
  set_nonblocking(err_read);
  // Larger pipes mean fewer wake-ups for a chatty tool; the default is fine too.
#if TROV_HAVE_F_SETPIPE_SZ
  ::fcntl(out_read.get(), F_SETPIPE_SZ, kPipeSize);
  ::fcntl(err_read.get(), F_SETPIPE_SZ, kPipeSize);
#endif

  Output output{ExitStatus::exited(0), ByteBuffer(), ByteBuffer()};
  const std::string& input = command.input();
  std::size_t written = 0;
  if (input.empty()) in_write.reset();

  // Ends the group at a limit: an interruption discards the output, a
  // time limit keeps it as evidence.
  Fd& out_pipe = out_read;  // clang 14 cannot capture a structured binding
  Fd& err_pipe = err_read;
  int group_error = 0;
  const auto cut_short = [&](bool timed_out) {
    child.end();
    if (!timed_out) throw Interrupted(true);
    output.status = child.reap();
    const Swept swept = flight.sweep();
    const bool out_held = held_after_drain(out_pipe, output.out);
    const bool held = held_after_drain(err_pipe, output.err) || out_held;
    throw TimedOut(program, *limits.timeout, std::move(output), ended_text(swept, held, pipes, group_error));
  };

  if (!await_exec(spawned.exec_report, wake_read, deadline, program, group_error)) {
    cut_short(!limits.stop.stop_requested());
  }

  try {
    SigpipeBlock sigpipe;
    // Writes what the input pipe takes now; closes it once all is written
    // or the tool stopped reading, which is its right.
    Fd& in_pipe = in_write;  // clang 14 cannot capture a structured binding
    const auto feed = [&] {
      const ssize_t w = ::write(in_pipe.get(), input.data() + written, input.size() - written);
      if (w >= 0) {
        written += static_cast<std::size_t>(w);
        if (written == input.size()) in_pipe.reset();
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (errno == EPIPE) sigpipe.note_raised();
        in_pipe.reset();
      }
    };
    // A small input fits the empty pipe: writing it at once spares a poll.
    if (in_write.open()) feed();
    while (in_write.open() || out_read.open() || err_read.open()) {
      pollfd fds[4];
      Fd* owners[4];
      nfds_t n = 0;
      if (in_write.open()) {
        fds[n] = {in_write.get(), POLLOUT, 0};
        owners[n++] = &in_write;
      }
      if (out_read.open()) {
        fds[n] = {out_read.get(), POLLIN, 0};
        owners[n++] = &out_read;
      }
      if (err_read.open()) {
        fds[n] = {err_read.get(), POLLIN, 0};
        owners[n++] = &err_read;
      }
      if (wake_read.open()) {
        fds[n] = {wake_read.get(), POLLIN, 0};
        owners[n++] = &wake_read;
      }
      if (::poll(fds, n, poll_timeout(deadline)) < 0) {
        if (errno == EINTR) continue;
        throw os_error(errno, "waiting for output of " + program);
      }
      if (limits.stop.stop_requested()) cut_short(false);
      if (passed(deadline)) cut_short(true);
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0 || owners[i] == &wake_read) continue;
        if (owners[i] == &in_write) {
          feed();
        } else {
          drain(*owners[i], owners[i] == &out_read ? output.out : output.err);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // The output does not fit (a tight ulimit -v, say): say how much there
    // was rather than only that memory ran out.
    child.end();
    const std::string read = std::to_string(output.out.size()) + " bytes of stdout and " +
                             std::to_string(output.err.size()) + " of stderr";
    output = Output{ExitStatus::exited(0), ByteBuffer(), ByteBuffer()};
    throw os_error(ENOMEM, "the output of " + program + " did not fit in memory after " + read);
  }
  if (!child.wait_exit(wake_read, deadline)) cut_short(!limits.stop.stop_requested());
  output.status = child.reap();
  note_left_running(program, flight.sweep().stuck);
  return output;
}

}  // namespace trov::platform
