#pragma once
// What the service builds once the PC is paired and lends to every hub
// session, and the outcome of a file fetch that the session reports.

#include "apps/agent_state.hpp"
#include "commands/commands.hpp"
#include "system/credentials.hpp"

#include "protocol/agent_messages.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace ostrel {

inline constexpr std::chrono::seconds RECONNECT_CAP{8};

// The longest heartbeat period: a larger setting means "practically never",
// and this one still fits every timer's arithmetic.
inline constexpr std::chrono::seconds MAX_HEARTBEAT{std::chrono::hours(24 * 365 * 10)};

// The period of a heartbeat setting in seconds: 0 raised to 1 s, a huge value
// saturated at MAX_HEARTBEAT.
constexpr std::chrono::milliseconds heartbeat_period(std::uint64_t secs) {
  const auto max = static_cast<std::uint64_t>(MAX_HEARTBEAT.count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(secs, 1, max)));
}

struct AgentSetup {
  LabCredentials credentials;
  lab::proto::DeviceInfo device;
  std::optional<std::string> configured_hub;
  std::filesystem::path state_dir;
  // Present only when this PC takes updates from the hub.
  std::optional<UpdateStarter> update;
  std::chrono::milliseconds heartbeat{5000};  // at least 1 s outside tests
  std::chrono::milliseconds reconnect_cap{RECONNECT_CAP};
};

// What one file fetch reports: the staged share, or why it did not arrive.
struct FetchOutcome {
  std::string share_id;
  std::variant<std::string, FetchedShare> result;
};

}  // namespace ostrel
