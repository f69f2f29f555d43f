#pragma once
// What the whole-app test programs share: named checks with a tally, the files and
// command output they read, and a condition poll.

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace smoke {

inline int passed = 0;
inline int failed = 0;

inline void check(bool ok, const std::string& name, const std::string& detail = "") {
  (ok ? passed : failed) += 1;
  fmt::print("{} {}{}\n", ok ? "PASS" : "FAIL", name, ok || detail.empty() ? "" : ": " + detail);
  static_cast<void>(std::fflush(stdout));
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The standard output of a shell command of the test's own (xdotool, xprop, dbus-send).
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  return out;
}

// Polls `pred` until it holds or `limit` passes.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Waits for a line holding `needle` in the app's log.
inline bool wait_for_log(const std::filesystem::path& log, const std::string& needle,
                         std::chrono::milliseconds limit) {
  return wait_until([&] { return read_file(log).find(needle) != std::string::npos; }, limit);
}

// The last ERROR line of a log other than the missing tray host, which these test desktops
// lack on purpose; empty when there is none.
inline std::string unexpected_error(const std::filesystem::path& log) {
  std::istringstream lines(read_file(log));
  std::string unexpected;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ERROR") != std::string::npos &&
        line.find("tray icon not shown") == std::string::npos) {
      unexpected = line;
    }
  }
  return unexpected;
}

}  // namespace smoke
