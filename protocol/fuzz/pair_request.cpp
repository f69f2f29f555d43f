// Fuzzes decode_pair_request (and the encoder behind the round trip).
#include "protocol/pairing_messages.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(
      data, size, [](std::string_view t) { return lab::proto::decode_pair_request(t); },
      [](const auto& m) { return lab::proto::encode_pair_request(m); });
  return 0;
}
