// Child processes on Windows: CreateProcessW with three pipes and nothing
// else inherited, the child in a job object of its own, and one thread that
// feeds the input and drains both outputs with overlapped I/O.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "trov/error.hpp"
#include "windows/command_line.hpp"
#include "windows/env.hpp"
#include "windows/handle.hpp"
#include "windows/run_watch.hpp"
#include "windows/text.hpp"

namespace trov::platform {
namespace {

constexpr DWORD kPipeBuffer = DWORD{1} << 20U;
constexpr DWORD kWriteChunk = DWORD{1} << 20U;
constexpr std::size_t kReadRoom = std::size_t{64} << 10U;
constexpr std::size_t kMinReadRoom = std::size_t{4} << 10U;

// One end of a pipe for this process (overlapped) and one for the child.
struct Pipe {
  Handle ours;
  Handle theirs;
};

// A pipe whose ends are made by name: anonymous pipes cannot do overlapped
// I/O. Neither end is inheritable until the child is started.
Pipe make_pipe(bool child_reads) {
  static std::atomic<std::uint64_t> counter{0};
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  for (;;) {
    const std::wstring name = L"\\\\.\\pipe\\trov-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64());
    Handle ours(::CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   kPipeBuffer, kPipeBuffer, 0, nullptr));
    if (!ours.valid()) {
      const DWORD err = ::GetLastError();
      // Someone holds the name already (FIRST_PIPE_INSTANCE): take another.
      if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) continue;
      throw windows_error(err, "creating a pipe");
    }
    // The child may set its end's state, so it gets the attribute right too.
    const DWORD access = child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    Handle theirs(::CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!theirs.valid()) throw windows_error(::GetLastError(), "opening a pipe");
    return {std::move(ours), std::move(theirs)};
  }
}

Handle make_event() {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) throw windows_error(::GetLastError(), "creating an event");
  return event;
}

// A job that ends every process in it when it is closed, so that ending a
// run ends everything the tool started.
class Job {
 public:
  Job() : job_(::CreateJobObjectW(nullptr, nullptr)) {
    if (!job_.valid()) throw windows_error(::GetLastError(), "creating a job object");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) == 0) {
      throw windows_error(::GetLastError(), "setting up a job object");
    }
  }
  [[nodiscard]] HANDLE get() const noexcept { return job_.get(); }
  // Ends every process of the job now.
  void terminate() const noexcept { ::TerminateJobObject(job_.get(), 1); }

 private:
  Handle job_;
};

// The attribute list that names the only handles the child inherits.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (::InitializeProcThreadAttributeList(list_, 1, 0, &size) == 0) {
      throw windows_error(::GetLastError(), "preparing to start a process");
    }
    if (::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr) == 0) {
      const DWORD err = ::GetLastError();
      ::DeleteProcThreadAttributeList(list_);
      throw windows_error(err, "preparing to start a process");
    }
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() { ::DeleteProcThreadAttributeList(list_); }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the list points into this
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Makes the child's ends inheritable for the start only: a process started
// meanwhile by other code without a handle list would take them along and
// hold the pipes open.
class Inheritable {
 public:
  explicit Inheritable(const std::vector<HANDLE>& handles) : handles_(handles) {
    for (const HANDLE h : handles_) {
      if (::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) == 0) {
        const DWORD err = ::GetLastError();
        clear();
        throw windows_error(err, "preparing a pipe for a child");
      }
    }
  }
  Inheritable(const Inheritable&) = delete;
  Inheritable& operator=(const Inheritable&) = delete;
  ~Inheritable() { clear(); }

 private:
  void clear() noexcept {
    for (const HANDLE h : handles_) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  const std::vector<HANDLE>& handles_;
};

// The child's environment block: the process's own with the command's
// changes, sorted by name as CreateProcessW expects (ignoring case, by
// uppercase UTF-16 code units), each entry NUL-terminated, then one more NUL.
std::wstring environment_block_for(const Command& command) {
  const std::vector<std::string> inherited = environment_block();
  const std::vector<std::string_view> views(inherited.begin(), inherited.end());
  std::vector<std::wstring> entries;
  for (const std::string& entry : command.environment(views)) {
    entries.push_back(to_wide(entry, "cannot start " + command.program() + ": an environment entry"));
  }
  const auto name_of = [](const std::wstring& entry) {
    return std::wstring_view(entry).substr(0, entry.empty() ? 0 : entry.find(L'=', 1));
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view x = name_of(a);
    const std::wstring_view y = name_of(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';  // an empty block is still two NULs
  block += L'\0';
  return block;
}

// One overlapped transfer on a pipe of ours. It owns the pipe and its
// event; a transfer still pending when it is destroyed is cancelled and
// waited for, so the system never writes into memory that is gone.
class Transfer {
 public:
  Transfer(Handle pipe, Handle event) : pipe_(std::move(pipe)), event_(std::move(event)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { close(); }

  [[nodiscard]] bool open() const noexcept { return pipe_.valid(); }
  [[nodiscard]] bool pending() const noexcept { return pending_; }
  [[nodiscard]] HANDLE event() const noexcept { return event_.get(); }

  // Starts reading into `room`; false when the pipe is at its end or failed.
  bool start_read(char* room, DWORD size) {
    return start(::ReadFile(pipe_.get(), room, size, nullptr, reset()));
  }
  // Starts writing `size` bytes of `bytes`; false when the reader is gone.
  bool start_write(const char* bytes, DWORD size) {
    return start(::WriteFile(pipe_.get(), bytes, size, nullptr, reset()));
  }

  // The bytes moved when the transfer is done; nothing while it is pending.
  // A transfer that ended the pipe yields 0 and closes it.
  std::optional<DWORD> finished() {
    DWORD moved = 0;
    if (::GetOverlappedResult(pipe_.get(), &overlapped_, &moved, FALSE) != 0) {
      pending_ = false;
      return moved;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_INCOMPLETE) return std::nullopt;
    pending_ = false;
    // The other end closed: the end of the stream, not a failure.
    failed_ = err != ERROR_BROKEN_PIPE && err != ERROR_NO_DATA && err != ERROR_PIPE_NOT_CONNECTED;
    close();
    return moved;
  }
  // Whether the pipe ended by an error rather than by its other end closing.
  [[nodiscard]] bool failed() const noexcept { return failed_; }

  // Cancels what is pending, waits for it, and closes the pipe.
  void close() noexcept {
    if (pending_) {
      ::CancelIoEx(pipe_.get(), &overlapped_);
      DWORD moved = 0;
      ::GetOverlappedResult(pipe_.get(), &overlapped_, &moved, TRUE);
      pending_ = false;
    }
    pipe_.reset();
  }

 private:
  OVERLAPPED* reset() noexcept {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    return &overlapped_;
  }
  // Done at once or pending, the event tells when it is over; an error at
  // the start (a broken pipe, mostly) ends the pipe.
  bool start(BOOL done) {
    if (done != 0) {
      pending_ = true;
      return true;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      pending_ = true;
      return true;
    }
    failed_ = err != ERROR_BROKEN_PIPE && err != ERROR_NO_DATA && err != ERROR_PIPE_NOT_CONNECTED;
    close();
    return false;
  }

  Handle pipe_;
  Handle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  bool failed_ = false;
};

// Room for the next read: what is left while that is a fair amount, else
// more, doubling as the stream grows.
char* read_room(ByteBuffer& into) {
  const std::size_t left = into.capacity() - into.size();
  if (left >= kMinReadRoom) return into.room(left);
  return into.room(into.size() < kReadRoom ? kReadRoom : into.size());
}

DWORD clamp(std::size_t n, DWORD limit) noexcept { return n > limit ? limit : static_cast<DWORD>(n); }

// A started child: its process, in its job. Abandoned (an error in this
// process), it ends the job and waits for the child to be gone.
class Child {
 public:
  Child(Handle process, const Job& job) : process_(std::move(process)), job_(job) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!exited_) {
      // The process itself too: it may not have made it into the job.
      job_.terminate();
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
  }
  [[nodiscard]] HANDLE handle() const noexcept { return process_.get(); }
  [[nodiscard]] bool exited() const noexcept { return exited_; }
  ExitStatus status(const std::string& program) {
    DWORD code = 0;
    if (::GetExitCodeProcess(process_.get(), &code) == 0) {
      throw windows_error(::GetLastError(), "waiting for " + program);
    }
    exited_ = true;
    return ExitStatus::exited(code);
  }

 private:
  Handle process_;
  const Job& job_;
  bool exited_ = false;
};

}  // namespace

// The job holds everything a tool starts: nothing is ever left untold.
std::optional<std::string> take_untold_note() { return std::nullopt; }

// Closing the job ends everything in it.
std::vector<std::string> take_left_running_notes() { return {}; }

unsigned long process_id() noexcept { return ::GetCurrentProcessId(); }

std::vector<std::pair<std::string, std::string>> chosen_paths() {
  return {{"spawn", "CreateProcessW with a handle list, suspended into a kill-on-close job"},
          {"capture", "overlapped named pipes, one wait for everything"}};
}

Output run(const Command& command, const RunLimits& limits) {
  const std::string& program = command.program();
  if (limits.stop.stop_requested()) throw Interrupted(false);
  std::wstring application = to_wide(program, "cannot start " + program);
  std::wstring line = command_line(program, command.args());
  std::wstring environment = environment_block_for(command);

  // A stop request from another thread joins the wait as this event.
  Handle stop_event;
  if (limits.stop.stop_possible()) stop_event = make_event();
  const HANDLE stop_handle = stop_event.get();
  const StopCallback on_stop(limits.stop, [stop_handle] { ::SetEvent(stop_handle); });

  Pipe in = make_pipe(true);
  Pipe out = make_pipe(false);
  Pipe err = make_pipe(false);
  const std::vector<HANDLE> inherited = {in.theirs.get(), out.theirs.get(), err.theirs.get()};
  const HandleList handle_list(inherited);
  const Job job;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.theirs.get();
  startup.StartupInfo.hStdOutput = out.theirs.get();
  startup.StartupInfo.hStdError = err.theirs.get();
  startup.lpAttributeList = handle_list.get();
  PROCESS_INFORMATION info{};
  {
    const Inheritable inheritable(inherited);
    // Suspended until it is in the job, so nothing it starts escapes it.
    if (::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                         EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                         environment.data(), nullptr, &startup.StartupInfo, &info) == 0) {
      throw windows_error(::GetLastError(), "cannot start " + program);
    }
  }
  const Handle thread(info.hThread);
  Child child(Handle(info.hProcess), job);
  if (::AssignProcessToJobObject(job.get(), child.handle()) == 0) {
    throw windows_error(::GetLastError(), "cannot start " + program + " in a job object");
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    throw windows_error(::GetLastError(), "cannot start " + program);
  }
  in.theirs.reset();
  out.theirs.reset();
  err.theirs.reset();
  const auto start = std::chrono::steady_clock::now();
  // The watch looks at the tool only while the run holds it and its job.
  struct Watched {
    RunWatch* watch;
    Watched(RunWatch* w, HANDLE process, HANDLE job, const std::string& program) : watch(w) {
      if (watch == nullptr) return;
      const std::lock_guard lock(watch->state().mutex);
      watch->state().process = process;
      watch->state().job = job;
      watch->state().program = program;
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    ~Watched() {
      if (watch == nullptr) return;
      const std::lock_guard lock(watch->state().mutex);
      watch->state().process = nullptr;
      watch->state().job = nullptr;
    }
  } const watched(limits.watch, child.handle(), job.get(), program);

  // Declared before the transfers, so that they are cancelled before the
  // buffers they read into go away.
  Output output{ExitStatus::exited(0), ByteBuffer(), ByteBuffer()};
  const std::string& input = command.input();
  std::size_t written = 0;
  Transfer feed(std::move(in.ours), make_event());
  Transfer out_reader(std::move(out.ours), make_event());
  Transfer err_reader(std::move(err.ours), make_event());
  if (input.empty()) feed.close();

  // Ends the job at a limit: an interruption discards the output, a time
  // limit keeps it as evidence. Transfers are cancelled before the output
  // moves, so nothing is written into memory that has gone.
  const auto cut_short = [&](bool timed_out) {
    job.terminate();
    ::WaitForSingleObject(child.handle(), INFINITE);
    feed.close();
    out_reader.close();
    err_reader.close();
    if (!timed_out) {
      static_cast<void>(child.status(program));
      throw Interrupted(true);
    }
    output.status = child.status(program);
    throw TimedOut(program, *limits.timeout, std::move(output));
  };

  // One wait for everything: the transfers under way and the child's exit.
  // A stop request or a deadline joins this wait as one more handle.
  bool exited = false;
  for (;;) {
    if (feed.open() && !feed.pending()) {
      feed.start_write(input.data() + written, clamp(input.size() - written, kWriteChunk));
    }
    for (auto [reader, buffer] : {std::pair{&out_reader, &output.out}, std::pair{&err_reader, &output.err}}) {
      if (!reader->open() || reader->pending()) continue;
      char* room = read_room(*buffer);
      if (!reader->start_read(room, clamp(buffer->capacity() - buffer->size(), MAXDWORD)) && reader->failed()) {
        *buffer = ByteBuffer();
      }
    }
    // Done when both outputs have ended (a grandchild may hold them after
    // the tool is gone) and the tool has exited. Input it never read is
    // its right: whatever is left of it is dropped.
    if (!out_reader.open() && !err_reader.open() && exited) break;

    HANDLE waits[5];
    DWORD count = 0;
    for (const Transfer* t : {&feed, &out_reader, &err_reader}) {
      if (t->pending()) waits[count++] = t->event();
    }
    if (!exited) waits[count++] = child.handle();
    if (stop_event.valid()) waits[count++] = stop_event.get();
    DWORD wait_ms = INFINITE;
    if (limits.timeout) {
      const auto left = start + *limits.timeout - std::chrono::steady_clock::now();
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait_ms = ms <= 0 ? 0 : ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    }
    const DWORD woke = ::WaitForMultipleObjects(count, waits, FALSE, wait_ms);
    if (woke == WAIT_FAILED) throw windows_error(::GetLastError(), "waiting for output of " + program);
    if (limits.stop.stop_requested()) cut_short(false);
    if (limits.timeout && std::chrono::steady_clock::now() >= start + *limits.timeout) cut_short(true);

    // Every transfer that is done, not only the one that woke the wait, so
    // that a busy stream cannot starve the other.
    if (feed.pending()) {
      if (const std::optional<DWORD> moved = feed.finished()) {
        written += *moved;
        if (written == input.size()) feed.close();
      }
    }
    for (auto [reader, buffer] : {std::pair{&out_reader, &output.out}, std::pair{&err_reader, &output.err}}) {
      if (!reader->pending()) continue;
      if (const std::optional<DWORD> moved = reader->finished()) {
        buffer->commit(*moved);
        // A stream whose reading failed counts as empty, as on POSIX.
        if (reader->failed()) *buffer = ByteBuffer();
      }
    }
    if (!exited && ::WaitForSingleObject(child.handle(), 0) == WAIT_OBJECT_0) exited = true;
  }
  feed.close();
  output.status = child.status(program);
  return output;
}

}  // namespace trov::platform
