#pragma once
// Ed25519 keys made by a test with libsodium, for signed updates: no key of a
// release is ever in the tests.

#include <sodium.h>

#include <string>
#include <string_view>

namespace ostrel::testing {

inline std::string base64(const unsigned char* bytes, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

struct TestKey {
  TestKey() {
    if (sodium_init() >= 0) crypto_sign_keypair(pk, sk);
  }
  std::string public_b64() const { return base64(pk, sizeof pk); }
  std::string sign(std::string_view text) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), sk);
    return base64(sig, sizeof sig);
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES]{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES]{};
};

}  // namespace ostrel::testing
