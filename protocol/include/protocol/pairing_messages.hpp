#pragma once
// The pairing exchange on its own WebSocket connection: the agent's
// `PairRequest` and the hub's `PairReply`, both tagged by "type".

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/agent_messages.hpp"
#include "protocol/json_describe.hpp"
#include "protocol/result.hpp"

namespace lab::proto {

inline constexpr std::uint16_t PAIRING_PROTOCOL = 1;

namespace pair_request {

// Opens the exchange: the PC's description and the agent's SPAKE2 message
// (lower-case hex).
struct Start {
  std::uint16_t protocol = PAIRING_PROTOCOL;
  DeviceInfo device;
  std::string pake;
  bool operator==(const Start&) const = default;
};
LAB_WIRE_STRUCT(Start, protocol, device, pake)

// The certificate request (PEM, PKCS#10) and the agent's confirmation tag (hex).
struct Csr {
  std::string csr_pem;
  std::string tag;
  bool operator==(const Csr&) const = default;
};
LAB_WIRE_STRUCT(Csr, csr_pem, tag)

}  // namespace pair_request

using PairRequest = std::variant<pair_request::Start, pair_request::Csr>;
LAB_WIRE_UNION(PairRequest, "type")

namespace pair_reply {

// The hub's SPAKE2 message (hex), the lab's CA certificate (PEM) and the
// hub's confirmation tag (hex).
struct Challenge {
  std::string pake;
  std::string ca_pem;
  std::string tag;
  bool operator==(const Challenge&) const = default;
};
LAB_WIRE_STRUCT(Challenge, pake, ca_pem, tag)

// The code was accepted; an administrator has to approve the PC.
struct Waiting {
  bool operator==(const Waiting&) const = default;
};
LAB_WIRE_STRUCT(Waiting)

// The agent's certificate (PEM) and the hub's confirmation tag (hex).
struct Approved {
  std::string cert_pem;
  std::string tag;
  bool operator==(const Approved&) const = default;
};
LAB_WIRE_STRUCT(Approved, cert_pem, tag)

struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};
LAB_WIRE_STRUCT(Refused, reason)

}  // namespace pair_reply

using PairReply = std::variant<pair_reply::Challenge, pair_reply::Waiting, pair_reply::Approved,
                               pair_reply::Refused>;
LAB_WIRE_UNION(PairReply, "type")

// The compact JSON text of a request, ready to send as one text message.
std::string encode_pair_request(const PairRequest& request);

// One text message of the pairing connection, or the reader's error text.
Result<PairReply, std::string> read_pair_reply(std::string_view json);

// A reply as error texts show it: `Waiting`, `Refused { reason: "no" }`,
// `Approved { cert_pem: "...", tag: "..." }`.
std::string display_pair_reply(const PairReply& reply);

// The other direction, for test hubs.
Result<PairRequest, std::string> decode_pair_request(std::string_view json);
std::string encode_pair_reply(const PairReply& reply);

}  // namespace lab::proto
