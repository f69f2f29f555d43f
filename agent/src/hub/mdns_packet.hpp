#pragma once
// mDNS packets: the few record types service discovery needs, read from and
// written to the DNS wire format with ldns. Only the standard library and
// ldns here, so the fuzz build can take this file alone.
//
// Packets come from anyone on the LAN: before ldns sees one, its names and
// record bounds are checked here (no compression loops or forward pointers,
// labels of at most 63 bytes, names of at most 255, every record inside the
// packet, at most MAX_PACKET_RECORDS records).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::mdns {

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_PTR = 12;
inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_AAAA = 28;
inline constexpr std::uint16_t TYPE_SRV = 33;

inline constexpr std::size_t MAX_PACKET_RECORDS = 300;

// A domain name as its labels, raw bytes, without the root.
using Name = std::vector<std::string>;

// The name as text: labels each followed by ".", only "." and "\" escaped
// inside a label (by a "\"); other bytes, spaces and UTF-8 included, stay.
std::string name_text(const Name& name);
// The text form lower-cased in ASCII, for comparing names.
std::string name_key(const Name& name);

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  Name target;                   // PTR and SRV
  std::uint16_t port = 0;        // SRV
  std::vector<std::string> txt;  // TXT: the character strings
  std::string address;           // A: 4 bytes, AAAA: 16 bytes
};

struct Packet {
  bool response = false;
  std::vector<Record> records;  // answers, authority and additional, in order
};

// The records of the types above; other types are skipped. None for a packet
// that is malformed or breaks the bounds above.
std::optional<Packet> read_packet(std::string_view bytes);

struct Question {
  Name name;
  std::uint16_t type = 0;
};
// A query (id 0, no flags) asking the questions; empty when ldns refuses.
std::string query_packet(const std::vector<Question>& questions);

// A response holding the records as answers; for the tests and the fuzz seeds.
std::string response_packet(const std::vector<Record>& records);

}  // namespace ostrel::mdns
