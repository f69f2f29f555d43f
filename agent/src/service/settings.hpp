#pragma once
// The settings every subcommand and the service start from: the command line
// and its environment variables first, then agent.toml, then the defaults.

#include "hub/update.hpp"
#include "service/cli.hpp"
#include "service/config.hpp"
#include "system/error.hpp"
#include "system/host_facts.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr std::uint16_t DEFAULT_HUB_PORT = 7401;
inline constexpr const char* DEFAULT_SESSION_SOCKET = "/run/pelgra-lab/session.sock";
inline constexpr const char* STATE_FOLDER_NAME = "pelgra-lab";
inline constexpr std::uint64_t DEFAULT_HEARTBEAT_SECS = 5;

struct Settings {
  std::filesystem::path config_path;
  AgentConfig config;               // all absent when there is no file
  std::filesystem::path state_dir;  // not created by resolving
  std::string device_id;
  std::optional<std::string> hub;  // normalised; "" still counts as configured
  bool enable_power = false;
  std::filesystem::path session_socket;
  std::uint64_t heartbeat_secs = DEFAULT_HEARTBEAT_SECS;  // at least 1
  // The installed student app; an absolute path in STUDENT_APP_VARIABLE
  // points the agent at another one (tests do).
  std::filesystem::path student_app_program = STUDENT_APP_PROGRAM;
  UpdatePrograms update_programs;  // not read from outside; tests point them at fakes
};

inline constexpr const char* STUDENT_APP_VARIABLE = "OSTREL_STUDENT_APP";

// A hub address as host:port, the port 7401 added when none is given:
// "192.168.1.10" -> "192.168.1.10:7401", " wss://h:9000/agent " -> "h:9000",
// "fe80::1" -> "[fe80::1]:7401".
std::string normalize_hub_address(std::string_view address);

// The configuration file: none when it does not exist; "reading {}" on any
// other failure, caused by the system's or the TOML reader's error.
Result<std::optional<AgentConfig>> load_config(const std::filesystem::path& path);

// XDG_DATA_HOME when absolute, else the home folder's ".local/share"; the home
// folder is HOME, else the user's entry in the password database.
std::optional<std::filesystem::path> user_data_dir(const EnvLookup& env);

// The first given of the two, 0 raised to 1; 5 when neither is given.
std::uint64_t resolve_heartbeat(std::optional<std::uint64_t> from_args,
                                std::optional<std::uint64_t> from_file);

// Reads the configuration and resolves every setting, writing a new device id
// when there is no valid one yet.
Result<Settings> resolve_settings(const Args& args, const EnvLookup& env);

}  // namespace ostrel
