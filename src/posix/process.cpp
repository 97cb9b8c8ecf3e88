// Child processes on POSIX systems: spawning with three pipes and capturing
// both outputs while the input is fed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>
#include <utility>

#include "platform.hpp"
#include "posix/fd.hpp"
#include "trov/error.hpp"


namespace trov::platform {
namespace {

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
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno, "creating a pipe");
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  lift(read_end);
  lift(write_end);
  return {std::move(read_end), std::move(write_end)};
}

void set_nonblocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    throw os_error(errno, "making a pipe non-blocking");
  }
}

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

// A started child that is killed and reaped if the run is abandoned, so an
// error in the parent never leaves a process behind.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  ExitStatus wait(const std::string& program) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) throw os_error(errno, "waiting for " + program);
    }
    pid_ = -1;
    if (WIFSIGNALED(status)) return ExitStatus::signaled(WTERMSIG(status), WCOREDUMP(status));
    return ExitStatus::exited(static_cast<std::uint32_t>(WEXITSTATUS(status)));
  }

 private:
  pid_t pid_;
};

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
    if (raised_ && !was_pending_) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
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

constexpr std::size_t kReadRoom = std::size_t{64} << 10U;
constexpr std::size_t kMinReadRoom = std::size_t{4} << 10U;
constexpr int kPipeSize = 1 << 20;
// Past this much output a stream is taken for a flood and moves to pages
// of its own (below), starting with kFloodReserve of address space: room
// not yet read into costs no memory. Moving early copies little; measured
// here, 256 KiB beat both 128 KiB and 1 MiB for 1 to 64 MiB streams.
constexpr std::size_t kFloodStart = std::size_t{256} << 10U;
constexpr std::size_t kFloodReserve = std::size_t{64} << 20U;

std::size_t whole_pages(std::size_t n) noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// A flood's block: one private mapping, grown by mremap, which moves pages
// and never copies them, and advised as a whole to use transparent huge
// pages: one fault and one zeroing per 2 MiB instead of 512 faults, the
// main cost of capturing a flood. Advising the whole mapping keeps it a
// single area that mremap can move (glibc's own mapped blocks cannot be
// advised whole, and a split area makes mremap fail). A refused advice
// only costs speed.
void* flood_resize(void* block, std::size_t old_capacity, std::size_t capacity) noexcept {
  const std::size_t length = whole_pages(capacity);
  void* grown = block == nullptr
                    ? ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : ::mremap(block, whole_pages(old_capacity), length, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  ::madvise(grown, length, MADV_HUGEPAGE);
#endif
  return grown;
}

void flood_release(void* block, std::size_t capacity) noexcept { ::munmap(block, whole_pages(capacity)); }

constexpr ByteBuffer::BlockSource kFloodPages{flood_resize, flood_release};

// Room for the next read: what is left while that is a fair amount (so
// the read that finds the end of a small output grows nothing), else
// doubling on the heap while the stream is small, then flood pages.
char* read_room(ByteBuffer& into) {
  const std::size_t left = into.capacity() - into.size();
  if (left >= kMinReadRoom) return into.room(left);
  if (into.size() + kReadRoom > kFloodStart && into.capacity() < kFloodReserve) {
    try {
      into.rehome(kFloodPages, kFloodReserve);
    } catch (const std::bad_alloc&) {
      // No address space for a flood mapping (say, under ulimit -v): the
      // heap still serves, only slower.
    }
  }
  return into.room(kReadRoom);
}

// Reads what is available; returns false once the stream is over.
bool drain(Fd& fd, ByteBuffer& into) {
  for (;;) {
    char* room = read_room(into);
    const ssize_t n = ::read(fd.get(), room, into.capacity() - into.size());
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

}  // namespace

unsigned long process_id() noexcept { return static_cast<unsigned long>(::getpid()); }

Output run(const Command& command) {
  auto [in_read, in_write] = make_pipe();
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();

  SpawnActions actions;
  check_spawn_setup(::posix_spawn_file_actions_adddup2(actions.get(), in_read.get(), 0));
  check_spawn_setup(::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1));
  check_spawn_setup(::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2));
  // Descriptors opened elsewhere in the process without close-on-exec stay out.
  check_spawn_setup(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));

  SpawnAttributes attr;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  check_spawn_setup(::posix_spawnattr_setsigdefault(attr.get(), &all));
  check_spawn_setup(::posix_spawnattr_setsigmask(attr.get(), &none));
  check_spawn_setup(::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

  std::vector<char*> argv;
  argv.reserve(command.args().size() + 2);
  argv.push_back(const_cast<char*>(command.program().c_str()));
  for (const std::string& a : command.args()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env = command.environment(environment_entries());
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, command.program().c_str(), actions.get(), attr.get(), argv.data(),
                                   envp.data());
      rc != 0) {
    throw os_error(rc, "cannot start " + command.program());
  }
  Child child(pid);
  in_read.reset();
  out_write.reset();
  err_write.reset();

  set_nonblocking(in_write);
  set_nonblocking(out_read);
  set_nonblocking(err_read);
  // Larger pipes mean fewer wake-ups for a chatty tool; the default is fine too.
  ::fcntl(out_read.get(), F_SETPIPE_SZ, kPipeSize);
  ::fcntl(err_read.get(), F_SETPIPE_SZ, kPipeSize);

  Output output{ExitStatus::exited(0), ByteBuffer(), ByteBuffer()};
  const std::string& input = command.input();
  std::size_t written = 0;
  if (input.empty()) in_write.reset();

  {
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
      pollfd fds[3];
      Fd* owners[3];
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
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        throw os_error(errno, "waiting for output of " + command.program());
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (owners[i] == &in_write) {
          feed();
        } else {
          drain(*owners[i], owners[i] == &out_read ? output.out : output.err);
        }
      }
    }
  }
  output.status = child.wait(command.program());
  return output;
}

}  // namespace trov::platform
