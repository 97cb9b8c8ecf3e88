// The state a run in progress shares with the thread that describes it.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>

#include "trov/process.hpp"

namespace trov {

struct RunWatch::State {
  std::mutex mutex;
  // The tool and its job while the run holds them open; null otherwise.
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  std::string program;
};

}  // namespace trov
