#pragma once
// The TLS client set-up of the hub link, built from the lab credentials:
// TLS 1.3 only, the lab CA as the one trust anchor, the hub's name checked
// in the certificate's alternative names, and this PC's certificate and key.

#include "system/credentials.hpp"

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace ostrel {

// The name every hub certificate must carry, whatever address is dialled.
inline constexpr const char* HUB_SERVER_NAME = "pelgra-lab-hub";

// Shared by every hub connection; nobody changes it once built.
using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

// The DER bytes of the first CERTIFICATE block; Pem "certificate: {}" when
// there is none ("no items found") or a malformed block comes first.
lab::Result<std::string, PairingError> parse_certificate(std::string_view pem);
// The same for the first CERTIFICATE REQUEST block: Pem "certificate request: {}".
lab::Result<std::string, PairingError> certificate_request(std::string_view pem);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Puts the agent's algorithm set on a context: the library's cipher suites
// and signature algorithms, key exchange X25519, P-256, P-384 in that order.
lab::Result<void, PairingError> crypto_provider(SSL_CTX* ctx);

lab::Result<TlsConfig, PairingError> tls_identity(const LabCredentials& credentials);

}  // namespace ostrel
