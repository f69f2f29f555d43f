#pragma once
// The PC's state as the teacher's console shows it: who is signed in, the
// app in front, the lock, processor load and memory, the student app, a
// pending power action, the internet and website rules, remote control and
// whether the student has administrator rights.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/login_sessions.hpp"
#include "protocol/agent_messages.hpp"
#include "protocol/result.hpp"

namespace ostrel {

struct PcControl;

// Jiffies from the first line of /proc/stat.
struct CpuTimes {
  std::uint64_t idle = 0;   // idle + iowait
  std::uint64_t total = 0;  // every column but guest time (already in user/nice)
};
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat);
// Busy share of the time between two readings, in percent; 0 when no time passed.
float cpu_usage(const CpuTimes& before, const CpuTimes& after);

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// MemTotal and MemAvailable of /proc/meminfo; none when either is missing.
std::optional<MemoryFigures> parse_meminfo(std::string_view meminfo);

// Processor load and memory, read from /proc.
class SystemStats {
 public:
  struct Paths {
    std::filesystem::path stat = "/proc/stat";
    std::filesystem::path meminfo = "/proc/meminfo";
  };
  struct Reading {
    float cpu_percent = 0;  // since the previous refresh
    MemoryFigures memory;
  };

  // Takes the first processor reading; fails when /proc cannot be read.
  static lab::Result<SystemStats, std::string> open();
  static lab::Result<SystemStats, std::string> open(Paths paths);
  Reading refresh();

 private:
  explicit SystemStats(Paths paths, CpuTimes first) : paths_(std::move(paths)), last_(first) {}
  Paths paths_;
  CpuTimes last_;
};

// True when a "wheel" or "sudo" line of the group file lists `user` among its
// members (entries trimmed of white space).
bool is_admin_in_groups(std::string_view group_file, std::string_view user);

// The last user checked for administrator rights, and the answer.
struct AdminCheck {
  std::optional<std::string> user;
  bool admin = false;
};

// The first graphical session and when it was asked for.
struct LoginCache {
  std::optional<LoginSession> session;
  std::chrono::steady_clock::time_point taken;
};

inline constexpr std::chrono::seconds LOGIN_CACHE_AGE{4};

// The cached first graphical session, asked again when older than 4 s.
std::optional<LoginSession> current_login_session(PcControl& control);

// The signed-in user: the graphical session's, else a connected app's, else
// USER or USERNAME unless empty or "root".
std::optional<std::string> signed_in_user(PcControl& control);

// `state` with a fresh StateReport. Never fails.
lab::proto::AgentMessage build_state_report(PcControl& control);

}  // namespace ostrel
