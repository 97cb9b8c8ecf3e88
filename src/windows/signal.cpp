// The console's control events on Windows, the counterpart of POSIX signals:
// Ctrl-C and Ctrl-Break, and the console closing (or the user logging off,
// the system shutting down). A process ends with a 32-bit exit code, never
// by a signal, so no status names one.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <functional>

#include "platform.hpp"
#include "trov/error.hpp"
#include "windows/handle.hpp"

namespace trov::platform {

std::string signal_name(int number) {
  // Only the control events are ever reported, by the numbers the C runtime gives them.
  switch (number) {
    case SIGINT: return "Ctrl-C";
    case SIGBREAK: return "Ctrl-Break";
    case SIGTERM: return "the console closing";
    default: return {};
  }
}

int broken_pipe_signal() noexcept { return 0; }

Inherited prepare_process() noexcept { return {}; }

void end_by_signal(int /*number*/) noexcept {
  // What the console's default handler would have done.
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

namespace {

// What a handler reports to.
struct Target {
  std::function<void(int)> on_signal;
  HANDLE finished = nullptr;  // set once the run is over and cleaned up
};

// The watch's target: a handler has no context of its own, and there is at
// most one watch per process. `inside` counts handlers at work, so the
// watch is never torn down under one.
std::atomic<Target*> current{nullptr};
std::atomic<int> inside{0};

// Runs on a thread the system makes for each event.
BOOL WINAPI on_event(DWORD event) noexcept {
  ++inside;
  Target* t = current.load();
  BOOL handled = FALSE;
  if (t != nullptr) {
    switch (event) {
      case CTRL_C_EVENT:
        t->on_signal(SIGINT);
        handled = TRUE;
        break;
      case CTRL_BREAK_EVENT:
        t->on_signal(SIGBREAK);
        handled = TRUE;
        break;
      case CTRL_CLOSE_EVENT:
      case CTRL_LOGOFF_EVENT:
      case CTRL_SHUTDOWN_EVENT:
        // The process ends as soon as this returns (or within seconds): the
        // run is stopped and waited for first, so the home is gone by then.
        t->on_signal(SIGTERM);
        ::WaitForSingleObject(t->finished, 4500);
        handled = TRUE;
        break;
      default: break;
    }
  }
  --inside;
  return handled;
}

}  // namespace

struct SignalWatch::State {
  Target target;
};

SignalWatch::SignalWatch(std::function<void(int)> on_signal, FileHandle /*output*/)
    : state_(std::make_unique<State>()) {
  state_->target.on_signal = std::move(on_signal);
  state_->target.finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state_->target.finished == nullptr) throw windows_error(::GetLastError(), "creating an event");
  current.store(&state_->target);
  if (::SetConsoleCtrlHandler(on_event, TRUE) == 0) {
    const DWORD err = ::GetLastError();
    current.store(nullptr);
    ::CloseHandle(state_->target.finished);
    throw windows_error(err, "watching the console's control events");
  }
}

SignalWatch::~SignalWatch() {
  ::SetConsoleCtrlHandler(on_event, FALSE);
  // A handler for the console closing waits for this before it lets the process end.
  ::SetEvent(state_->target.finished);
  current.store(nullptr);
  while (inside.load() != 0) ::Sleep(1);
  ::CloseHandle(state_->target.finished);
}

}  // namespace trov::platform
