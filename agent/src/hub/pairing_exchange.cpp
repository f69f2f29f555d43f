#include "hub/pairing_exchange.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ostrel {

namespace {

std::string hkdf_sha256(std::string_view ikm, std::string_view info, std::size_t length) {
  std::string out(length, '\0');
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length,
                             params) != 1) {
    throw std::runtime_error("HKDF-SHA-256 is not available");
  }
  return out;
}

Bytes32 sha256(std::string_view data) {
  Bytes32 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string_view view(const Bytes32& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

void init_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

Bytes32 make_blinding_element() {
  init_sodium();
  const std::string seed = hkdf_sha256("symmetric", "SPAKE2 arbitrary element", 48);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> q(BN_new(), BN_free), y(BN_new(), BN_free);
  // q = 2^255 - 19
  BN_set_bit(q.get(), 255);
  BN_sub_word(q.get(), 19);
  BN_bin2bn(reinterpret_cast<const unsigned char*>(seed.data()), static_cast<int>(seed.size()),
            y.get());
  BN_mod(y.get(), y.get(), q.get(), ctx.get());
  Bytes32 identity{};
  identity[0] = 1;
  for (;;) {
    // y with the sign bit clear: the point whose x is even.
    Bytes32 p{};
    BN_bn2lebinpad(y.get(), p.data(), static_cast<int>(p.size()));
    Bytes32 p2{}, p4{}, p8{};
    if (crypto_core_ed25519_add(p2.data(), p.data(), p.data()) == 0 &&
        crypto_core_ed25519_add(p4.data(), p2.data(), p2.data()) == 0 &&
        crypto_core_ed25519_add(p8.data(), p4.data(), p4.data()) == 0 && p8 != identity) {
      return p8;
    }
    BN_add_word(y.get(), 1);
    BN_mod(y.get(), y.get(), q.get(), ctx.get());
  }
}

}  // namespace

Bytes32 password_scalar(std::string_view password) {
  init_sodium();
  const std::string wide = hkdf_sha256(password, "SPAKE2 pw", 48);
  std::array<std::uint8_t, 64> little{};
  for (std::size_t i = 0; i < wide.size(); ++i)
    little[i] = static_cast<std::uint8_t>(wide[wide.size() - 1 - i]);
  Bytes32 out{};
  crypto_core_ed25519_scalar_reduce(out.data(), little.data());
  return out;
}

const Bytes32& symmetric_blinding_element() {
  static const Bytes32 element = make_blinding_element();
  return element;
}

lab::Result<PakeState, PairingError> pairing_exchange(std::string_view code) {
  init_sodium();
  PakeState state;
  state.password = std::string(code);
  const Bytes32 pw = password_scalar(code);
  Bytes32 public_part{}, message{};
  do {
    crypto_core_ed25519_scalar_random(state.secret.data());
  } while (crypto_scalarmult_ed25519_base_noclamp(public_part.data(), state.secret.data()) != 0);
  if (crypto_scalarmult_ed25519_noclamp(state.blinding.data(), pw.data(),
                                        symmetric_blinding_element().data()) != 0 ||
      crypto_core_ed25519_add(message.data(), public_part.data(), state.blinding.data()) != 0) {
    return lab::fail(PairingError::pake("CorruptMessage"));
  }
  state.message = std::string(1, PAKE_SIDE) + std::string(view(message));
  sodium_memzero(public_part.data(), public_part.size());
  return state;
}

lab::Result<PairKeys, PairingError> finish_pairing_exchange(const PakeState& state,
                                                            std::string_view hub_message) {
  if (hub_message.size() != PAKE_MESSAGE_SIZE) return lab::fail(PairingError::pake("WrongLength"));
  if (hub_message[0] != PAKE_SIDE) return lab::fail(PairingError::pake("BadSide"));
  const auto* theirs = reinterpret_cast<const unsigned char*>(hub_message.data() + 1);
  const std::string_view ours = std::string_view(state.message).substr(1);
  // Our own message reflected back would let anyone finish without the code.
  if (!crypto_core_ed25519_is_valid_point(theirs) || hub_message.substr(1) == ours) {
    return lab::fail(PairingError::pake("CorruptMessage"));
  }
  Bytes32 unblinded{}, shared{};
  if (crypto_core_ed25519_sub(unblinded.data(), theirs, state.blinding.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(shared.data(), state.secret.data(), unblinded.data()) !=
          0) {
    return lab::fail(PairingError::pake("CorruptMessage"));
  }
  const std::string_view other = hub_message.substr(1);
  std::string input;
  input += view(sha256(state.password));
  input += view(sha256(PAIRING_IDENTITY));
  input += std::min(ours, other);
  input += std::max(ours, other);
  input += view(shared);
  PairKeys keys;
  keys.key = sha256(input);
  keys.transcript = pair_transcript(state.message, hub_message);
  sodium_memzero(shared.data(), shared.size());
  sodium_memzero(input.data(), input.size());
  return keys;
}

Bytes32 pair_transcript(std::string_view one, std::string_view other) {
  std::string input;
  for (auto m : {std::min(one, other), std::max(one, other)}) {
    const std::uint64_t n = m.size();
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>(n >> shift));
    input += m;
  }
  return sha256(input);
}

Bytes32 pair_tag(const PairKeys& keys, std::string_view label, std::string_view der) {
  std::string input(label);
  input.push_back('\0');
  input += view(keys.transcript);
  input += view(sha256(der));
  Bytes32 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), keys.key.data(), static_cast<int>(keys.key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(), &len);
  return out;
}

lab::Result<void, PairingError> check_pair_tag(const PairKeys& keys, std::string_view label,
                                               std::string_view der, std::string_view tag) {
  if (tag.size() != 32) return lab::fail(PairingError::wrong_code());
  const Bytes32 want = pair_tag(keys, label, der);
  if (CRYPTO_memcmp(want.data(), tag.data(), want.size()) != 0) {
    return lab::fail(PairingError::wrong_code());
  }
  return {};
}

}  // namespace ostrel
