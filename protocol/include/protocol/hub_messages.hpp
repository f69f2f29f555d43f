#pragma once
// The hub's text messages to the agent (`HubMessage`), the teacher's
// commands with their actions, shared file lists and update manifests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/json_describe.hpp"
#include "protocol/records.hpp"
#include "protocol/result.hpp"

namespace lab::proto {

// What a teacher's command does, tagged by "kind".
namespace action {

// Lock the screen, with an optional lock-screen text; `blank` blacks it out.
struct Lock {
  std::optional<std::string> message;
  bool blank = false;
  bool operator==(const Lock&) const = default;
};
LAB_WIRE_STRUCT(Lock, message, blank)
LAB_WIRE_DEFAULTS(Lock, "blank")

struct Unlock {
  bool operator==(const Unlock&) const = default;
};
LAB_WIRE_STRUCT(Unlock)

struct Message {
  std::string text;
  bool operator==(const Message&) const = default;
};
LAB_WIRE_STRUCT(Message, text)

struct OpenUrl {
  std::string url;
  bool operator==(const OpenUrl&) const = default;
};
LAB_WIRE_STRUCT(OpenUrl, url)

struct Power {
  PowerOp op = PowerOp::Shutdown;
  bool operator==(const Power&) const = default;
};
LAB_WIRE_STRUCT(Power, op)

struct CancelPower {
  bool operator==(const CancelPower&) const = default;
};
LAB_WIRE_STRUCT(CancelPower)

struct LowerHand {
  bool operator==(const LowerHand&) const = default;
};
LAB_WIRE_STRUCT(LowerHand)

// Internet on (true) or off for this PC.
struct Internet {
  bool on = false;
  bool operator==(const Internet&) const = default;
};
LAB_WIRE_STRUCT(Internet, on)

// Block these websites; an empty list ends the blocking.
struct BlockSites {
  std::vector<std::string> sites;
  bool operator==(const BlockSites&) const = default;
};
LAB_WIRE_STRUCT(BlockSites, sites)

// Update the agent: `manifest` is the JSON text of a Manifest, `signature`
// the signature over exactly that text.
struct Update {
  std::string manifest;
  std::string signature;
  bool operator==(const Update&) const = default;
};
LAB_WIRE_STRUCT(Update, manifest, signature)

}  // namespace action

using Action = std::variant<action::Lock, action::Unlock, action::Message, action::OpenUrl,
                            action::Power, action::CancelPower, action::LowerHand, action::Internet,
                            action::BlockSites, action::Update>;
LAB_WIRE_UNION(Action, "kind")

// The short log name of an action: "lock" or "blank", "internet_on" or
// "internet_off", "block_sites" or "allow_sites", the power op's name, else
// the kind's name.
std::string_view action_name(const Action& action);

// One command of the teacher.
struct Command {
  std::string id;               // echoed in the acknowledgement
  std::uint64_t issued_at = 0;  // ms since the Unix epoch, hub clock
  Action action;
  bool operator==(const Command&) const = default;
};
LAB_WIRE_STRUCT(Command, id, issued_at, action)

// One file of a share.
struct SharedFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // hex
  bool operator==(const SharedFile&) const = default;
};
LAB_WIRE_STRUCT(SharedFile, name, size, sha256)

// The package an update installs; carried as JSON text inside an update
// action and read by itself.
struct Manifest {
  std::string name;
  std::string version;
  std::string arch;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;  // hex
  bool operator==(const Manifest&) const = default;
};
LAB_WIRE_STRUCT(Manifest, name, version, arch, file, size, sha256)

// Hub to agent, tagged by "type".
namespace hub_msg {

// The hub's answer to hello: its protocol number, the lab's display name and
// its clock (ms since the Unix epoch).
struct Welcome {
  std::uint16_t protocol = 0;
  std::string lab_name;
  std::uint64_t hub_time = 0;
  bool operator==(const Welcome&) const = default;
};
LAB_WIRE_STRUCT(Welcome, protocol, lab_name, hub_time)

struct Command {
  lab::proto::Command command;
  bool operator==(const Command&) const = default;
};
LAB_WIRE_STRUCT(Command, command)

// The hub asks for a certificate renewal.
struct Renew {
  bool operator==(const Renew&) const = default;
};
LAB_WIRE_STRUCT(Renew)

// The renewed agent certificate, PEM.
struct Certificate {
  std::string cert_pem;
  bool operator==(const Certificate&) const = default;
};
LAB_WIRE_STRUCT(Certificate, cert_pem)

// How the teacher watches this PC: pictures with these settings (none: no
// pictures), the live view, remote control.
struct Watch {
  std::optional<ThumbSettings> thumbnails;
  bool live = false;
  bool control = false;
  bool operator==(const Watch&) const = default;
};
LAB_WIRE_STRUCT(Watch, thumbnails, live, control)
LAB_WIRE_DEFAULTS(Watch, "live", "control")

// Remote input; check with check_input_events before use.
struct Input {
  std::vector<InputEvent> events;
  bool operator==(const Input&) const = default;
};
LAB_WIRE_STRUCT(Input, events)

// The hub refuses this agent.
struct Reject {
  std::string reason;
  bool operator==(const Reject&) const = default;
};
LAB_WIRE_STRUCT(Reject, reason)

// Show the teacher's screen in this mode; none ends the showing.
struct Present {
  std::optional<PresentMode> mode;
  bool operator==(const Present&) const = default;
};
LAB_WIRE_STRUCT(Present, mode)

// The teacher shares files.
struct Files {
  std::string share_id;
  std::string from;
  std::vector<SharedFile> files;
  bool operator==(const Files&) const = default;
};
LAB_WIRE_STRUCT(Files, share_id, from, files)

}  // namespace hub_msg

using HubMessage =
    std::variant<hub_msg::Welcome, hub_msg::Command, hub_msg::Renew, hub_msg::Certificate,
                 hub_msg::Watch, hub_msg::Input, hub_msg::Reject, hub_msg::Present, hub_msg::Files>;
LAB_WIRE_UNION(HubMessage, "type")

// One text message from the hub, or the reader's error text.
Result<HubMessage, std::string> decode_hub_message(std::string_view json);
// The compact JSON of a hub message (the agent never sends one; test hubs do).
std::string encode_hub_message(const HubMessage& message);

// The manifest text of an update action, read as one JSON value.
Result<Manifest, std::string> decode_manifest(std::string_view json);
std::string encode_manifest(const Manifest& manifest);

}  // namespace lab::proto
