// Fuzzes decode_from_session (and encode_from_session behind the round trip).
#include "protocol/frames.hpp"
#include "protocol/session_messages.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(
      data, size, [](std::string_view t) { return lab::proto::decode_from_session(t); },
      [](const auto& m) {
        auto frame = lab::proto::encode_from_session(m);
        if (!frame) __builtin_trap();  // fuzz inputs are far below a frame
        return frame->substr(lab::proto::FRAME_HEADER_LEN);
      });
  return 0;
}
