#pragma once
// The agent's text messages to the hub (`AgentMessage`): hello with the
// PC's description, state reports, command acknowledgements, hands, renewal
// requests and file-share progress.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/json_describe.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/records.hpp"
#include "protocol/result.hpp"

namespace lab::proto {

inline constexpr std::uint16_t HUB_PROTOCOL = 1;

// The features every hello announces, in this order.
inline constexpr std::array<std::string_view, 4> AGENT_FEATURES{"files", "power_countdown", "web",
                                                                "control"};

// The PC's maker, model and serial number.
struct HardwareInfo {
  std::string maker;
  std::string model;
  std::optional<std::string> serial;
  bool operator==(const HardwareInfo&) const = default;
};
LAB_WIRE_STRUCT(HardwareInfo, maker, model, serial)

// The description of this PC, in hello and in the pairing start request.
struct DeviceInfo {
  std::string id;
  std::string hostname;
  std::string os;
  std::string agent_version;
  std::optional<std::string> mac;  // the primary network card, wired when there is one
  std::optional<HardwareInfo> hardware;
  bool operator==(const DeviceInfo&) const = default;
};
LAB_WIRE_STRUCT(DeviceInfo, id, hostname, os, agent_version, mac, hardware)

// A pending power action and the time left until it runs.
struct PowerCountdown {
  PowerOp op = PowerOp::Shutdown;
  std::uint32_t ms_left = 0;
  bool operator==(const PowerCountdown&) const = default;
};
LAB_WIRE_STRUCT(PowerCountdown, op, ms_left)

// The PC's current state.
struct StateReport {
  std::optional<std::string> user;  // the student signed in
  std::optional<std::string> app;   // the application in use
  bool locked = false;
  float cpu_percent = 0;          // written as null when not finite
  std::uint32_t mem_used_mb = 0;  // units of 1,048,576 bytes
  std::uint32_t mem_total_mb = 0;
  bool student_app = false;  // a student app is connected
  std::optional<PowerCountdown> power;
  bool internet_off = false;
  std::vector<std::string> blocked;
  bool can_control = false;
  bool user_admin = false;
  bool operator==(const StateReport&) const = default;
};
LAB_WIRE_STRUCT(StateReport, user, app, locked, cpu_percent, mem_used_mb, mem_total_mb, student_app,
                power, internet_off, blocked, can_control, user_admin)

// The answer to one command.
struct CommandAck {
  std::string command_id;
  bool ok = false;
  std::optional<std::string> error;  // why not, when not ok
  bool operator==(const CommandAck&) const = default;
};
LAB_WIRE_STRUCT(CommandAck, command_id, ok, error)

// Progress of a file share: "sending", "waiting", "delivered", "failed".
enum class ShareStatus : std::uint8_t { Sending, Waiting, Delivered, Failed };
LAB_WIRE_ENUM(ShareStatus, Sending, Waiting, Delivered, Failed)

// Agent to hub, tagged by "type".
namespace agent_msg {

struct Hello {
  std::uint16_t protocol = HUB_PROTOCOL;
  DeviceInfo device;
  std::vector<std::string> features{AGENT_FEATURES.begin(), AGENT_FEATURES.end()};
  bool operator==(const Hello&) const = default;
};
LAB_WIRE_STRUCT(Hello, protocol, device, features)

struct State {
  StateReport state;
  bool operator==(const State&) const = default;
};
LAB_WIRE_STRUCT(State, state)

struct Ack {
  CommandAck ack;
  bool operator==(const Ack&) const = default;
};
LAB_WIRE_STRUCT(Ack, ack)

struct HandRaised {
  std::optional<std::string> note;
  bool operator==(const HandRaised&) const = default;
};
LAB_WIRE_STRUCT(HandRaised, note)

struct HandLowered {
  bool operator==(const HandLowered&) const = default;
};
LAB_WIRE_STRUCT(HandLowered)

// A new certificate request, PEM of a PKCS#10 request.
struct Renew {
  std::string csr_pem;
  bool operator==(const Renew&) const = default;
};
LAB_WIRE_STRUCT(Renew, csr_pem)

struct FilesStatus {
  std::string share_id;
  ShareStatus status = ShareStatus::Sending;
  std::optional<std::string> error;
  bool operator==(const FilesStatus&) const = default;
};
LAB_WIRE_STRUCT(FilesStatus, share_id, status, error)

}  // namespace agent_msg

using AgentMessage =
    std::variant<agent_msg::Hello, agent_msg::State, agent_msg::Ack, agent_msg::HandRaised,
                 agent_msg::HandLowered, agent_msg::Renew, agent_msg::FilesStatus>;
LAB_WIRE_UNION(AgentMessage, "type")

// The compact JSON text of a message, ready to send as one WebSocket text
// message. Never fails.
std::string encode_agent_message(const AgentMessage& message);

// Writes the key "device" and the record into the object `out` is writing;
// hello and the pairing start request both use it, so both read the same.
void write_device_info(JsonWriter& out, const DeviceInfo& device);

// The agent never reads these; test hubs do.
Result<AgentMessage, std::string> decode_agent_message(std::string_view json);

}  // namespace lab::proto
