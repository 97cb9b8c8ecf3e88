// Starting a child process on POSIX systems, the fastest way this system
// allows that keeps the same guarantees.
#pragma once

#include <sys/types.h>

#include <string>

#include "posix/fd.hpp"

namespace trov::platform {

// A child just started. Where the start cannot tell at once whether the
// exec worked, `exec_report` is the read end of a pipe that turns readable
// once the child has exec'd or failed to (see take_exec_report); otherwise
// it is empty.
struct Spawned {
  pid_t pid;
  Fd exec_report;
};

// Starts `program` with `in`, `out` and `err` as its standard streams, as
// the leader of a process group of its own, with default signal
// dispositions, an empty signal mask and no other descriptor of this
// process. Where the system refuses the fastest way (a seccomp filter),
// takes the next. Where it refuses the child a group of its own, the child
// runs on in this process's group, and the exec report says so. Throws
// std::system_error naming the program, and the call when it was the start
// itself that failed.
Spawned spawn_child(const std::string& program, char* const argv[], char* const envp[], int in, int out, int err);

// Reads the readable `report` of a child of `program` and closes it: throws
// std::system_error naming the program when its exec failed (the child then
// exits at once, unreaped); returns when it exec'd: 0, or the error that
// kept the child from a process group of its own.
int take_exec_report(Fd& report, const std::string& program);

// How this build starts children.
const char* spawn_path() noexcept;

}  // namespace trov::platform
