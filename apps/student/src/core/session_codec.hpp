#pragma once
// The app's side of the session messages. Reading `ToSession` and writing
// `FromSession` are the protocol library's; this adds what only the app
// decides: its hello, the limits it puts on what it sends, and the frames
// it builds for the link.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frames.hpp"
#include "protocol/result.hpp"
#include "protocol/session_messages.hpp"

namespace pupilo {

// The app's version, as its hello names it.
inline constexpr std::string_view APP_VERSION = "0.1.10";

// Most characters of a raised hand's note. The agent keeps no more, and a
// longer note could push the message past the agent's 4,096-byte limit,
// which would end the link while the page was told the hand went up.
inline constexpr std::size_t MAX_HAND_NOTE_CHARS = 500;

// The hello written after each connect: protocol 1, this version, the
// capture method's name (none when there is none), slides and files on,
// control off.
lab::proto::from_session::Hello app_hello(std::optional<std::string> capture);

// The note as sent: trimmed of white space at both ends, none when nothing is
// left, cut to its first 500 characters.
std::optional<std::string> hand_note(std::optional<std::string_view> note);

// The J frame of a message, or the reason it cannot be framed.
lab::Result<std::string, std::string> encode_message(const lab::proto::FromSession& message);

// The frame of `files_saved`; none only when it cannot be framed at all.
std::optional<std::string> files_saved_frame(std::string_view share_id,
                                             std::optional<std::string> error);

// The P frame of a screen picture's ThumbnailFrame payload.
lab::Result<std::string, lab::proto::SessionFrameError> picture_frame(std::string_view payload);

}  // namespace pupilo
