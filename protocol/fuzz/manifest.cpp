// Fuzzes decode_manifest (and the encoder behind the round trip).
#include "protocol/hub_messages.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_round_trip(
      data, size, [](std::string_view t) { return lab::proto::decode_manifest(t); },
      [](const auto& m) { return lab::proto::encode_manifest(m); });
  return 0;
}
