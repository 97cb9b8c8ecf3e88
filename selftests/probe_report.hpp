// Reading back the probe's report of what it was started with.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "processes.hpp"
#include "trov/process.hpp"

namespace selftest {

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// What the probe reports; the descriptors, signals and ids only on POSIX.
struct Report {
  std::string stdin_bytes;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<int> fds;
  std::vector<int> blocked;
  std::vector<int> not_default;
  long pid = 0;
  long ppid = 0;
  long pgid = 0;

  // Every entry for `name`, in order.
  [[nodiscard]] std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& e : env) {
      if (e.starts_with(name + "=")) found.push_back(e.substr(name.size() + 1));
    }
    return found;
  }
};

// The report in the probe's standard output.
inline Report parse_report(std::string_view text) {
  const auto json = nlohmann::json::parse(text);
  Report r;
  r.stdin_bytes = unhex(json["stdin_hex"].get<std::string>());
  for (const auto& a : json["argv_hex"]) r.argv.push_back(unhex(a.get<std::string>()));
  for (const auto& e : json["env_hex"]) r.env.push_back(unhex(e.get<std::string>()));
#ifndef _WIN32
  r.fds = json["fds"].get<std::vector<int>>();
  r.blocked = json["blocked"].get<std::vector<int>>();
  r.not_default = json["not_default"].get<std::vector<int>>();
  r.pid = json["pid"].get<long>();
  r.ppid = json["ppid"].get<long>();
  r.pgid = json["pgid"].get<long>();
#endif
  return r;
}

// Runs a probe that reports, which must succeed.
inline Report run_report(const trov::Command& command) {
  const trov::Output output = trov::run(command);
  EXPECT_TRUE(output.status.success()) << output.status.to_string() << ' ' << output.err.view();
  return parse_report(output.out.view());
}

}  // namespace selftest
