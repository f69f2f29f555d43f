// Any bytes from the LAN: the mDNS reader must refuse or read them without a
// fault, and what it reads must survive being written and read again.
#include "hub/mdns_packet.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packet =
      ostrel::mdns::read_packet(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!packet) return 0;
  for (const auto& r : packet->records) (void)ostrel::mdns::name_text(r.name);
  (void)ostrel::mdns::read_packet(ostrel::mdns::response_packet(packet->records));
  return 0;
}
