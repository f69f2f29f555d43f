#pragma once
// What the in-app test programs share: PASS/FAIL lines with their counts, and
// waiting for a line in the app's log.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/core.h>

namespace in_app {

inline int passed = 0;
inline int failed = 0;

inline void check(bool ok, const std::string& name, const std::string& detail = "") {
  (ok ? passed : failed) += 1;
  fmt::print("{} {}{}\n", ok ? "PASS" : "FAIL", name, ok || detail.empty() ? "" : ": " + detail);
  std::fflush(stdout);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool wait_for_log(const std::filesystem::path& log, const std::string& needle,
                         std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (read_file(log).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace in_app
