/*
 * Holds the JUnit report file open from construction until write sends the whole run through a
 * sink and closes it.
 */
#include "runner/junit_file.hpp"

#include <utility>

namespace trov::test::detail {
namespace {

// An open file as a sink; its errors name the file.
class HandleSink final : public Sink {
 public:
  HandleSink(platform::FileHandle handle, std::string what) : handle_(handle), what_(std::move(what)) {}
  void write(std::string_view bytes) override { platform::write_all(handle_, bytes, what_); }

 private:
  platform::FileHandle handle_;
  std::string what_;
};

}  // namespace

// path_ must be initialized before handle_, which reads it for both the path and the error text.
JunitFile::JunitFile(std::string path)
    : path_(std::move(path)),
      handle_(platform::create_file(platform::text_path(path_), "cannot open the JUnit report file " + path_)) {}

// Covers a run that never reached write, or a write that threw before its close.
JunitFile::~JunitFile() {
  if (open_) platform::discard_file(handle_);
}

void JunitFile::write(std::string_view suite, const Summary& summary) {
  HandleSink sink(handle_, "cannot write the JUnit report file " + path_);
  write_junit(sink, suite, summary);
  // Cleared before closing, so that a close that throws does not leave the destructor to discard
  // the same handle.
  open_ = false;
  platform::close_file(handle_, "cannot write the JUnit report file " + path_);
}

}  // namespace trov::test::detail
