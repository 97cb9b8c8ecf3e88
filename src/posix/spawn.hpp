// Starting a child process on POSIX systems, the fastest way this system
// allows that keeps the same guarantees.
#pragma once

#include <sys/types.h>

#include <string>

namespace trov::platform {

// Starts `program` with `in`, `out` and `err` as its standard streams, as
// the leader of a process group of its own, with default signal
// dispositions, an empty signal mask and no other descriptor of this
// process; returns its id. Throws std::system_error naming the program.
pid_t spawn_child(const std::string& program, char* const argv[], char* const envp[], int in, int out, int err);

// How this build starts children.
const char* spawn_path() noexcept;

}  // namespace trov::platform
