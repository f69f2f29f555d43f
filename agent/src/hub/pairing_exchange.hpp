#pragma once
// The pairing code as a shared key: SPAKE2 in its symmetric mode over the
// Ed25519 group (libsodium for the group, OpenSSL for the hashes), the
// transcript of both messages, and the tags that bind each certificate of
// the pairing to this very exchange.

#include "system/credentials.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

inline constexpr std::string_view PAIRING_IDENTITY = "pelgra-lab-control/pairing/v1";
inline constexpr char PAKE_SIDE = 'S';
inline constexpr std::size_t PAKE_MESSAGE_SIZE = 33;

using Bytes32 = std::array<std::uint8_t, 32>;

// One side's secret part of the exchange.
struct PakeState {
  Bytes32 secret{};    // the random scalar
  Bytes32 blinding{};  // password scalar times the blinding element
  std::string password;
  std::string message;  // our 33 bytes
};

struct PairKeys {
  Bytes32 key{};
  Bytes32 transcript{};
};

// The password as a scalar: HKDF-SHA-256 (no salt, info "SPAKE2 pw") to 48
// bytes, read as a big-endian number, reduced modulo the group order;
// little-endian like every scalar here.
Bytes32 password_scalar(std::string_view password);
// The symmetric mode's blinding element: the first point from HKDF of the
// seed "symmetric" (info "SPAKE2 arbitrary element") taken as a y coordinate,
// counting up until it is on the curve, times the cofactor 8.
const Bytes32& symmetric_blinding_element();

// A fresh exchange for the code: the state and our message.
lab::Result<PakeState, PairingError> pairing_exchange(std::string_view code);
// Pake "WrongLength", "BadSide" or "CorruptMessage" for a bad hub message.
lab::Result<PairKeys, PairingError> finish_pairing_exchange(const PakeState& state,
                                                            std::string_view hub_message);

// SHA-256 over both messages, the smaller first, each after its 64-bit length.
Bytes32 pair_transcript(std::string_view one, std::string_view other);

// HMAC-SHA-256 under the key over label, 0x00, transcript, SHA-256(der).
Bytes32 pair_tag(const PairKeys& keys, std::string_view label, std::string_view der);
// WrongCode when the tag is not 32 bytes or differs (compared in constant time).
lab::Result<void, PairingError> check_pair_tag(const PairKeys& keys, std::string_view label,
                                               std::string_view der, std::string_view tag);

}  // namespace ostrel
