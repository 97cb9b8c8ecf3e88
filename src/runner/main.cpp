// The process entry of a test binary: standard streams, signals, exit.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "platform.hpp"
#include "trov/runner.hpp"

namespace trov::test {
namespace {

// A standard stream as a sink; its errors name it. A write that waits on
// a reader that stopped reading gives up when the run is stopped.
class StreamSink final : public Sink {
 public:
  StreamSink(int which, std::string what, StopToken stop)
      : handle_(platform::standard_stream(which)), what_(std::move(what)), stop_(std::move(stop)) {}
  void write(std::string_view bytes) override { platform::write_all(handle_, bytes, what_, stop_); }

 private:
  platform::FileHandle handle_;
  std::string what_;
  StopToken stop_;
};

}  // namespace

int main(std::span<const Entry> table, int argc, char** argv, std::span<const ReportProperty> properties) {
  // Before anything is opened: a descriptor of ours must never stand in for
  // a closed standard stream, where a write meant for it would land.
  platform::occupy_standard_streams();
  int status = 101;
  RunStop stop;
  try {
    const std::vector<std::string> arguments = platform::arguments(argc, argv);
    std::vector<std::string_view> args;
    for (std::size_t i = 1; i < arguments.size(); ++i) args.emplace_back(arguments[i]);
    std::string_view program = !arguments.empty() ? std::string_view(arguments[0]) : std::string_view("tests");
    if (const std::size_t slash = program.find_last_of(platform::kPathSeparators); slash != std::string_view::npos) {
      program.remove_prefix(slash + 1);
    }
    if (program.ends_with(platform::kExecutableSuffix)) program.remove_suffix(platform::kExecutableSuffix.size());
    const platform::Inherited inherited = platform::prepare_process();
    StreamSink out(1, "cannot write the report to standard output", stop.token());
    StreamSink err(2, "cannot write to standard error", stop.token());
    std::optional<platform::SignalWatch> watch;
    try {
      // With the broken-pipe signal ignored, a lost reader is found by the
      // next write, as an error.
      watch.emplace([&stop](int number) { stop.request(number); },
                    inherited.broken_pipe_ignored ? platform::FileHandle{-1} : platform::standard_stream(1));
    } catch (const std::system_error&) {
      // Without a watch an interruption ends the process the default way.
    }
    const bool colour = platform::prepare_report_streams();
    TempDirJanitor janitor;
    status = run(table, args, {out, err, colour}, program,
                 {&stop, std::chrono::seconds(60), &janitor, properties, !inherited.broken_pipe_ignored});
    // The homes that would not go are tried again once every descriptor of
    // the run is closed: a tight descriptor limit may be all that kept them.
    watch.reset();
    for (const std::string& line : janitor.finish()) {
      try {
        err.write(line + '\n');
      } catch (const std::system_error&) {
        // Standard error is gone: the home stays for a later run's sweep.
      }
    }
  } catch (const std::exception& e) {
    // Out of memory, say: still exit the way a failed run does.
    const std::string text = std::string("error: the test runner failed: ") + e.what() + '\n';
    try {
      platform::write_all(platform::standard_stream(2), text, "");
    } catch (...) {
      // Standard error is gone too.
    }
  }
  // Interrupted: everything is cleaned up; end the way the signal would have.
  // Where the system will not let it (the first process of a PID namespace
  // cannot die of a signal it has no handler for), end as a shell reports
  // that death, so that docker, CTest and CI still see 130, 143, 129 or 131.
  if (stop.signal() != 0) {
    platform::end_by_signal(stop.signal());
    return 128 + stop.signal();
  }
  return status;
}

}  // namespace trov::test
