// Watching processes a test started: waiting for a child to say it runs,
// and telling whether a process is gone.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <ostream>
#include <vector>

#include "trov/process.hpp"

namespace trov {

// Shows a status as the suite renders it when an expectation fails.
inline void PrintTo(const ExitStatus& status, std::ostream* os) { *os << status.to_string(); }

}  // namespace trov

namespace selftest {

#ifdef _WIN32
using Pid = DWORD;
#else
using Pid = pid_t;
#endif

// Waits up to `limit` for `path` to exist; true when it does.
inline bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The process ids written to `path`, whitespace-separated.
inline std::vector<Pid> read_pids(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<Pid> pids;
  for (long pid = 0; in >> pid;) pids.push_back(static_cast<Pid>(pid));
  return pids;
}

#ifdef _WIN32
// True when `pid` no longer runs; a process that ended but is still held
// open by someone counts as gone.
inline bool process_gone(Pid pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}
#else

// The state letter of `pid` as ps shows it ("S", "Z", ...), or nothing
// when ps cannot tell (no such process; ps that reads a missing /proc).
inline std::string ps_state(pid_t pid) {
  const std::string command = "ps -o stat= -p " + std::to_string(pid) + " 2>/dev/null";
  FILE* ps = ::popen(command.c_str(), "r");  // NOLINT(cert-env33-c): a fixed command line
  if (ps == nullptr) return {};
  std::string out;
  for (int c = 0; (c = std::fgetc(ps)) != EOF;) out += static_cast<char>(c);
  ::pclose(ps);
  const std::size_t first = out.find_first_not_of(" \t\n");
  return first == std::string::npos ? std::string() : out.substr(first, 1);
}

// True when `pid` no longer runs: it does not exist, or it is a zombie that
// nobody reaps (some containers' first process never does). kill(pid, 0)
// answers for a zombie too: its state comes from /proc, or from ps where
// there is none (macOS); a process neither can tell about counts as
// running, so that a check of what is left can fail but never passes
// unseen.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (std::string line; std::getline(stat, line)) {
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }
  // Gone between kill and the read, or no /proc.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  return ps_state(pid) == "Z";
}
#endif

// Waits a while for `pid` to be gone, since a killed process dies a moment
// after the signal; true when it is.
inline bool ends_soon(Pid pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace selftest
