// A background helper started the way daemons start: fork, setsid, fork
// again, so that it leaves the starter's process group and session and its
// parent exits at once. For the tests of what escapes a run (POSIX only).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace child_io {

// Starts the helper and returns once it has written its id to `pid_file`
// (a name ending in ".partial" is moved into place, so the file is whole
// when it appears). With `keep_streams` the helper holds standard output
// and error open; otherwise it points them at /dev/null. It then waits to
// be killed. Returns false when the helper could not be started.
inline bool start_daemon(bool keep_streams, const std::string& pid_file) {
  const pid_t first = ::fork();
  if (first < 0) return false;
  if (first == 0) {
    ::setsid();
    const pid_t second = ::fork();
    if (second != 0) ::_exit(second > 0 ? 0 : 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    if (!keep_streams) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    const std::string text = std::to_string(::getpid()) + "\n";
    const std::string partial = pid_file + ".partial";
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      static_cast<void>(::write(fd, text.data(), text.size()));
      ::close(fd);
      ::rename(partial.c_str(), pid_file.c_str());
    }
    for (;;) ::pause();
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0) {
  }
  // Until the id is there, a test could not tell which process to look for.
  for (int i = 0; i < 10000 && ::access(pid_file.c_str(), F_OK) != 0; ++i) ::usleep(1000);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace child_io
