#include "protocol/session_messages.hpp"

#include "protocol/frames.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/json_writer.hpp"

namespace lab::proto {
namespace {

// The JSON always builds; only its size can keep it out of a frame.
template <class M>
Result<std::string, std::string> encode_frame(const M& message) {
  auto frame = write_frame(FrameKind::Json, to_json(message));
  if (!frame) return fail(frame.error().message());
  return std::move(frame).value();
}

}  // namespace

Result<std::string, std::string> encode_to_session(const ToSession& message) {
  return encode_frame(message);
}

Result<std::string, std::string> encode_from_session(const FromSession& message) {
  return encode_frame(message);
}

Result<ToSession, std::string> decode_to_session(std::string_view json) {
  return json::decode_union<ToSession>(json);
}

Result<FromSession, std::string> decode_from_session(std::string_view json) {
  return json::decode_union<FromSession>(json);
}

}  // namespace lab::proto
