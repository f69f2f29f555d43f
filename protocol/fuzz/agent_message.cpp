// Fuzzes decode_agent_message (and the encoder behind the round trip).
#include "protocol/agent_messages.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(
      data, size, [](std::string_view t) { return lab::proto::decode_agent_message(t); },
      [](const auto& m) { return lab::proto::encode_agent_message(m); });
  return 0;
}
