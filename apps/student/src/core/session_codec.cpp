#include "core/session_codec.hpp"

#include "common/log.hpp"
#include "protocol/utf8.hpp"

namespace pupilo {

lab::proto::from_session::Hello app_hello(std::optional<std::string> capture) {
  lab::proto::from_session::Hello hello;
  hello.protocol = lab::proto::SESSION_PROTOCOL;
  hello.version = std::string(APP_VERSION);
  hello.capture = std::move(capture);
  hello.slides = true;
  hello.files = true;
  hello.control = false;
  return hello;
}

std::optional<std::string> hand_note(std::optional<std::string_view> note) {
  if (!note) return std::nullopt;
  const std::string_view trimmed = lab::proto::trim_unicode_ws(*note);
  if (trimmed.empty()) return std::nullopt;
  return std::string(lab::proto::utf8_truncate_chars(trimmed, MAX_HAND_NOTE_CHARS));
}

lab::Result<std::string, std::string> encode_message(const lab::proto::FromSession& message) {
  return lab::proto::encode_from_session(message);
}

std::optional<std::string> files_saved_frame(std::string_view share_id,
                                             std::optional<std::string> error) {
  auto frame =
      encode_message(lab::proto::from_session::FilesSaved{std::string(share_id), std::move(error)});
  if (!frame) {
    lab::log::warn("pupilo_lib::link", "answer about files not sent: {}", frame.error());
    return std::nullopt;
  }
  return std::move(frame).value();
}

lab::Result<std::string, lab::proto::SessionFrameError> picture_frame(std::string_view payload) {
  return lab::proto::write_frame(lab::proto::FrameKind::Picture, payload);
}

}  // namespace pupilo
