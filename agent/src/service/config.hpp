#pragma once
// agent.toml: the agent's configuration file.

#include "protocol/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

inline constexpr const char* DEFAULT_CONFIG_PATH = "/etc/pelgra-lab/agent.toml";

// Every key is optional; an absent key means "use the default".
struct AgentConfig {
  std::optional<std::string> hub;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::uint64_t> heartbeat_secs;
  std::optional<bool> enable_power;
  std::optional<std::filesystem::path> session_socket;
  std::optional<bool> restart_student_app;  // absent: on
  std::optional<bool> verify_student_app;   // absent: on
  std::optional<bool> updates;              // absent: on
  std::vector<std::string> update_keys;
};

enum class ConfigKey {
  Hub,
  StateDir,
  HeartbeatSecs,
  EnablePower,
  SessionSocket,
  RestartStudentApp,
  VerifyStudentApp,
  Updates,
  UpdateKeys,
};

// Which field a top-level key names, or
// "unknown field `{}`, expected one of `hub`, `state_dir`, ...".
lab::Result<ConfigKey, std::string> config_key(std::string_view key);

// Reads the file's text. Errors name the line and column.
lab::Result<AgentConfig, std::string> parse_config(std::string_view text);

}  // namespace ostrel
