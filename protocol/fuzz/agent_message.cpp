// Fuzzes decode_agent_message (and the encoder behind the round trip).
#include <cmath>
#include <variant>

#include "protocol/agent_messages.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace proto = lab::proto;
  check_round_trip(
      data, size, [](std::string_view t) { return proto::decode_agent_message(t); },
      [](const auto& m) { return proto::encode_agent_message(m); },
      [](const proto::AgentMessage& m) {
        const auto* state = std::get_if<proto::agent_msg::State>(&m);
        return !state || std::isfinite(state->state.cpu_percent);
      });
  return 0;
}
