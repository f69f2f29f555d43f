#pragma once
// JSON messages of the local link: `ToSession` (agent to student app) and
// `FromSession` (student app to agent), each the payload of one J frame.
// Version 1 of the session protocol.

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

inline constexpr std::uint16_t SESSION_PROTOCOL = 1;

// A pending power action: what runs, and when (ms since the Unix epoch).
struct PowerNotice {
  PowerOp op = PowerOp::Shutdown;
  std::uint64_t at = 0;
  bool operator==(const PowerNotice&) const = default;
};
LAB_WIRE_STRUCT(PowerNotice, op, at)

// One announced file of a share; its position in the list is the file
// index its F frames carry.
struct FileOffer {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FileOffer&) const = default;
};
LAB_WIRE_STRUCT(FileOffer, name, size)

// Everything the student app shows. Replaced whole on every status message.
// Default-constructed: the empty status (nothing set, nothing blocked).
struct SessionStatus {
  std::optional<std::string> lab;  // none while the PC has not joined a lab
  bool locked = false;
  std::optional<std::string> lock_message;
  bool blank = false;
  bool watched = false;
  bool live = false;
  bool hand_raised = false;
  std::optional<std::string> hand_note;
  std::optional<PresentMode> presenting;
  std::optional<PowerNotice> power;
  bool controlled = false;
  bool internet_off = false;
  std::vector<std::string> blocked;
  bool operator==(const SessionStatus&) const = default;
};
LAB_WIRE_STRUCT(SessionStatus, lab, locked, lock_message, blank, watched, live, hand_raised,
                hand_note, presenting, power, controlled, internet_off, blocked)
// Only locked, watched and hand_raised are required; the array form may end
// after hand_note.
LAB_WIRE_DEFAULTS(SessionStatus, "blank", "live", "presenting", "power", "controlled",
                  "internet_off", "blocked")

// Agent to student app, tagged by "type".
namespace to_session {

struct Status {
  SessionStatus status;
  bool operator==(const Status&) const = default;
};
LAB_WIRE_STRUCT(Status, status)

// A teacher's message; `id` is unique per message, `at` the agent's clock.
struct Message {
  std::string id;
  std::string text;
  std::uint64_t at = 0;
  bool operator==(const Message&) const = default;
};
LAB_WIRE_STRUCT(Message, id, text, at)

struct OpenUrl {
  std::string url;
  bool operator==(const OpenUrl&) const = default;
};
LAB_WIRE_STRUCT(OpenUrl, url)

// Start taking screen pictures with these settings; none: stop.
struct Capture {
  std::optional<ThumbSettings> settings;
  bool operator==(const Capture&) const = default;
};
LAB_WIRE_STRUCT(Capture, settings)

// A file share that follows as F frames.
struct Files {
  std::string share_id;  // 32 lower-case hex digits
  std::string from;      // the teacher
  std::vector<FileOffer> files;
  bool operator==(const Files&) const = default;
};
LAB_WIRE_STRUCT(Files, share_id, from, files)

struct Input {
  std::vector<InputEvent> events;
  bool operator==(const Input&) const = default;
};
LAB_WIRE_STRUCT(Input, events)

}  // namespace to_session

using ToSession = std::variant<to_session::Status, to_session::Message, to_session::OpenUrl,
                               to_session::Capture, to_session::Files, to_session::Input>;
LAB_WIRE_UNION(ToSession, "type")

// Student app to agent, tagged by "type".
namespace from_session {

// The first message of every connection.
struct Hello {
  std::uint16_t protocol = SESSION_PROTOCOL;
  std::string version;
  std::optional<std::string> capture;  // the app's picture method, none if it has none
  bool slides = false;                 // it shows the teacher's screen (S frames)
  bool files = false;                  // it receives files
  bool control = false;                // it applies remote input
  bool operator==(const Hello&) const = default;
};
LAB_WIRE_STRUCT(Hello, protocol, version, capture, slides, files, control)
LAB_WIRE_DEFAULTS(Hello, "slides", "files", "control")

// The answer to one files announcement; `error` none when all were saved.
struct FilesSaved {
  std::string share_id;
  std::optional<std::string> error;
  bool operator==(const FilesSaved&) const = default;
};
LAB_WIRE_STRUCT(FilesSaved, share_id, error)

struct RaiseHand {
  std::optional<std::string> note;
  bool operator==(const RaiseHand&) const = default;
};
LAB_WIRE_STRUCT(RaiseHand, note)

struct LowerHand {
  bool operator==(const LowerHand&) const = default;
};
LAB_WIRE_STRUCT(LowerHand)

// The application in front on the student's desktop; none when unknown.
struct ActiveApp {
  std::optional<std::string> app;
  bool operator==(const ActiveApp&) const = default;
};
LAB_WIRE_STRUCT(ActiveApp, app)

}  // namespace from_session

using FromSession =
    std::variant<from_session::Hello, from_session::FilesSaved, from_session::RaiseHand,
                 from_session::LowerHand, from_session::ActiveApp>;
LAB_WIRE_UNION(FromSession, "type")

// The complete J frame of a message (header and compact JSON). Fails, with
// the frame error's text, only when the JSON does not fit in one frame (an
// unbounded lab name or note can get there); the caller logs and skips it.
Result<std::string, std::string> encode_to_session(const ToSession& message);
Result<std::string, std::string> encode_from_session(const FromSession& message);

// One message from the JSON payload of a J frame, or the reader's error text
// ("missing field `locked` at line 1 column 40").
Result<ToSession, std::string> decode_to_session(std::string_view json);
Result<FromSession, std::string> decode_from_session(std::string_view json);

}  // namespace lab::proto
