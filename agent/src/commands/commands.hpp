#pragma once
// The teacher's commands: the age check, every action's argument checks, the
// action itself, and the replies the hub session sends back in order (the
// acknowledgement, `hand_lowered` for lower_hand, then a fresh state report).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "apps/agent_state.hpp"
#include "commands/login_sessions.hpp"
#include "commands/power.hpp"
#include "commands/state_report.hpp"
#include "protocol/agent_messages.hpp"
#include "protocol/hub_messages.hpp"
#include "protocol/result.hpp"

namespace ostrel {

struct PcControl;

// The internet rules and website blocking of this PC, as the executor uses
// them. Their module provides the real one; without it both are refused.
class WebRules {
 public:
  virtual ~WebRules() = default;
  // Internet on or off; checks that the agent runs as root first.
  virtual lab::Result<void, std::string> set_internet(PcControl& control, bool on) = 0;
  // Blocks exactly these (already checked) sites; empty unblocks.
  virtual lab::Result<void, std::string> block_sites(PcControl& control,
                                                     const std::vector<std::string>& sites) = 0;
  // Loads the off rules again for a hub that moved while the internet is off.
  virtual lab::Result<void, std::string> let_hub_through(
      const std::optional<boost::asio::ip::address>& /*hub*/) {
    return {};
  }
};

// The hub a session talks to, as an update download reaches it again: its
// address and the session's TLS configuration.
struct HubReach {
  std::string address;
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// Checks an update's manifest and signature and starts its download from the
// hub; its refusals are texts for the teacher.
using UpdateStarter = std::function<lab::Result<void, std::string>(
    const lab::proto::action::Update&, const HubReach&)>;

// Where the executor looks for the programs and files it reads.
struct SystemSources {
  SystemPrograms programs;
  std::filesystem::path group_file = "/etc/group";
  std::function<std::optional<std::string>(const std::string&)> env;  // empty: the process's
};

// What the agent controls on this PC outside the student apps. One per agent
// run; only the hub session's task touches it.
struct PcControl {
  std::vector<std::string> blocked;
  bool internet_off = false;
  std::optional<boost::asio::ip::address> hub_address;
  std::optional<SystemStats> stats;  // none when /proc could not be read
  std::optional<LoginCache> login_cache;
  AdminCheck admin_check;
  std::optional<PendingPower> pending_power;
  std::shared_ptr<AgentState> state;
  bool enable_power = false;

  std::shared_ptr<WebRules> web;  // none: internet and website commands are refused
  SystemSources sources;
  std::chrono::milliseconds power_warning = POWER_WARNING;
  std::function<std::uint64_t()> wall_ms;                            // empty: now_ms
  std::function<std::chrono::steady_clock::time_point()> monotonic;  // empty: steady_clock

  std::uint64_t now_wall() const;
  std::chrono::steady_clock::time_point now_monotonic() const;
};

// A PC control record for the agent's state; logs (target ostrel::system)
// when the processor and memory figures cannot be read.
PcControl make_pc_control(std::shared_ptr<AgentState> state, bool enable_power);

// What the executor reads and writes of the hub link.
struct CommandLink {
  std::int64_t hub_clock_offset = 0;          // hub time minus local time at welcome
  std::optional<HubReach> hub;                // none: no hub to fetch updates from
  std::optional<RaisedHand>* hand = nullptr;  // the link's hand; lower_hand lowers it
};

inline constexpr std::uint64_t MAX_COMMAND_AGE_MS = 30'000;

// hub_time minus the local clock, held to the signed 64-bit range instead of
// wrapping; the hub session keeps it as the hub clock offset at welcome.
std::int64_t clock_offset_ms(std::uint64_t hub_time, std::uint64_t local_ms);

// The command's age against the local clock corrected by the hub's offset,
// without overflow at either end of the ranges; 0 for a command from the future.
std::uint64_t command_age_ms(std::uint64_t local_ms, std::int64_t hub_clock_offset,
                             std::uint64_t issued_at);

// The checks of an action's arguments, before anything runs.
lab::Result<void, std::string> check_action(const lab::proto::Action& action);

// Runs one command; every failure becomes the acknowledgement's error.
// `update` is none when this PC takes no updates from the hub.
std::vector<lab::proto::AgentMessage> execute_command(CommandLink link, PcControl& control,
                                                      lab::proto::Command command,
                                                      const UpdateStarter* update);

}  // namespace ostrel
