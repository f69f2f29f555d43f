// Fuzzes read_pair_reply (and the encoder behind the round trip).
#include "protocol/pairing_messages.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(
      data, size, [](std::string_view t) { return lab::proto::read_pair_reply(t); },
      [](const auto& m) { return lab::proto::encode_pair_reply(m); });
  return 0;
}
