// The state a run in progress shares with the thread that describes it.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "trov/process.hpp"

namespace trov {

struct RunWatch::State {
  std::mutex mutex;
  // The child while it is unreaped, so that its id cannot have been reused;
  // -1 otherwise.
  pid_t pid = -1;
  std::string program;
  // The (device, inode) of each output pipe still being read.
  std::vector<std::pair<dev_t, ino_t>> pipes;
};

}  // namespace trov
