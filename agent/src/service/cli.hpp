#pragma once
// The command line of ostreld: seven global options, five subcommands.

#include "protocol/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace ostrel {

// Reads one environment variable; none when it is not set. Set but empty is "".
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_env(const std::string& name);

namespace cli {
struct Pair {
  std::string code;
  bool operator==(const Pair&) const = default;
};
struct Unpair {
  bool operator==(const Unpair&) const = default;
};
struct Find {
  bool operator==(const Find&) const = default;
};
struct Doctor {
  bool operator==(const Doctor&) const = default;
};
struct Report {
  bool operator==(const Report&) const = default;
};
}  // namespace cli

using CliCommand = std::variant<cli::Pair, cli::Unpair, cli::Find, cli::Doctor, cli::Report>;

// The subcommand's name as typed: "pair", "unpair", ...
std::string_view command_name(const CliCommand& command);

struct Args {
  std::optional<std::filesystem::path> config;
  std::optional<std::string> hub;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::string> device_id;
  std::optional<std::uint64_t> heartbeat_secs;
  bool enable_power = false;
  std::optional<std::filesystem::path> session_socket;
  std::optional<CliCommand> command;  // none runs the service
};

// Why parsing ended without Args: help or version (status 0, text for
// standard output) or a usage error (status 2, text for standard error).
struct CliExit {
  int status;
  std::string text;
};

// Parses the arguments after the program's path.
lab::Result<Args, CliExit> parse_args(std::span<const std::string> args, const EnvLookup& env);

std::string help_text();
std::string version_text();  // "ostreld 0.1.10\n"

}  // namespace ostrel
