// The --junit file: opened before any test runs, so a bad path is known at
// once, and written with the whole run at its end.
#pragma once

#include <string>
#include <string_view>

#include "platform.hpp"
#include "runner/report.hpp"

namespace trov::test::detail {

// The JUnit report file of a run.
class JunitFile {
 public:
  // Creates or truncates `path`; throws std::system_error naming it.
  explicit JunitFile(std::string path);
  JunitFile(const JunitFile&) = delete;
  JunitFile& operator=(const JunitFile&) = delete;
  ~JunitFile();

  // Writes the report of the whole run and closes the file; throws std::system_error naming it.
  void write(std::string_view suite, const Summary& summary);

 private:
  std::string path_;
  platform::FileHandle handle_;
  bool open_ = true;
};

}  // namespace trov::test::detail
