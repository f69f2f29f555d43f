#pragma once
// One student app's connection: who connected, the hello, admission into the
// shared state with the app's three queues, its first frames, then its frames
// until the connection ends; and the app's writer task.
//
// The connection task never writes to the socket: every frame to the app goes
// through the app's frame queue or piece queue and its writer, which takes
// frames (status and the like) before file pieces.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "apps/agent_state.hpp"
#include "apps/app_events.hpp"
#include "apps/peer_checks.hpp"
#include "protocol/frames.hpp"
#include "protocol/session_messages.hpp"
#include "system/error.hpp"
#include "system/runtime.hpp"

namespace ostrel {

using SessionSocket = boost::asio::local::stream_protocol::socket;

// The long waits of the student-app socket; tests shorten them.
struct SessionTimings {
  std::chrono::milliseconds hello_limit{5000};   // from admission checks to the hello
  std::chrono::milliseconds hand_spacing{2000};  // between two accepted raised hands
  std::chrono::milliseconds accept_retry{200};   // after a failed accept
  // The clock that raised hands are spaced on.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Where the connections look for who connected.
struct SessionPeerSettings {
  // The installed student app; none: no peer checks at all.
  std::optional<std::filesystem::path> expected_app;
  UserNameSources users;
  // Where name lookups, file reads and removals run; none: in place.
  BlockingPool* blocking = nullptr;
};

// Most characters of an app's version, picture method or front app name.
inline constexpr std::size_t MAX_APP_LABEL_CHARS = 64;
// Most characters of a note or an app's error text.
inline constexpr std::size_t MAX_APP_NOTE_CHARS = 500;

// A frame the agent takes from an app: J or P, with its payload.
struct AppFrame {
  proto::FrameKind kind = proto::FrameKind::Json;
  std::string payload;
};

// The next frame from the app, by the agent's receiver rules (J at most
// 4,096 bytes, no S or F); the payload is read into a buffer of exactly its
// length. The end of the stream is a failure too.
boost::asio::awaitable<Result<AppFrame>> read_session_frame(SessionSocket& socket);

// One FromSession message from a whole J payload, or the reader's error.
lab::Result<proto::FromSession, std::string> parse_app_message(std::string_view payload);

// The characters of `text` that are not control characters (C0, DEL, C1), in
// order, stopping once `max_chars` have been kept.
std::string clean_text(std::string_view text, std::size_t max_chars);

// The app's writer task: takes the frame queue first and the piece queue only
// when the frame queue is empty, writes each frame whole, and ends when both
// are finished or a write fails. On the way out it shuts the socket's sending
// direction, so the app sees the end of the stream.
boost::asio::awaitable<void> session_writer(std::shared_ptr<SessionSocket> socket,
                                            Receiver<SharedFrame> frames,
                                            Receiver<SharedFrame> pieces);

// The body of one connection task. Logs why the connection ended and
// returns nothing to anyone.
boost::asio::awaitable<void> handle_session_client(SessionSocket socket,
                                                   std::shared_ptr<AgentState> state,
                                                   std::shared_ptr<const SessionPeerSettings> peers,
                                                   AppEventSender events,
                                                   SessionTimings timings = {});

}  // namespace ostrel
