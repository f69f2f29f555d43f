#include "hub/tls_identity.hpp"

#include "hub/openssl_ptr.hpp"
#include "protocol/helpers.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <boost/asio/ssl/context.hpp>

#include <array>
#include <memory>

namespace ostrel {
namespace {

// The most recent OpenSSL error as text; the queue is emptied.
std::string openssl_error(std::string_view fallback) {
  unsigned long last = 0;
  while (const unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return std::string(fallback);
  if (const char* reason = ERR_reason_error_string(last)) return reason;
  std::array<char, 256> buf{};
  ERR_error_string_n(last, buf.data(), buf.size());
  return buf.data();
}

struct PemBlock {
  std::string label;
  std::string der;
};

// The first PEM block whose label is one of `labels`, skipping the others.
// On failure: "no items found", or the reader's text for a malformed block.
lab::Result<PemBlock, std::string> first_block(std::string_view pem,
                                               std::initializer_list<std::string_view> labels) {
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return lab::fail(openssl_error("out of memory"));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return lab::fail(std::string("no items found"));
      }
      return lab::fail(openssl_error("malformed PEM block"));
    }
    PemBlock block{name,
                   std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    for (auto l : labels) {
      if (block.label == l) return block;
    }
  }
}

lab::Result<CertPtr, PairingError> x509_from_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return lab::fail(PairingError::tls(openssl_error("not a certificate")));
  return cert;
}

lab::Result<KeyPtr, PairingError> key_from_block(const PemBlock& block) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const long len = static_cast<long>(block.der.size());
  EVP_PKEY* key = nullptr;
  if (block.label == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  } else if (block.label == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  } else {
    key = d2i_AutoPrivateKey(nullptr, &p, len);  // PKCS#8
  }
  if (key == nullptr) return lab::fail(PairingError::tls(openssl_error("unusable private key")));
  return KeyPtr(key);
}

}  // namespace

lab::Result<std::string, PairingError> parse_certificate(std::string_view pem) {
  auto block = first_block(pem, {"CERTIFICATE"});
  if (!block) return lab::fail(PairingError::pem("certificate: " + block.error()));
  return std::move(block->der);
}

lab::Result<std::string, PairingError> certificate_request(std::string_view pem) {
  auto block = first_block(pem, {"CERTIFICATE REQUEST"});
  if (!block) return lab::fail(PairingError::pem("certificate request: " + block.error()));
  return std::move(block->der);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return lab::proto::hex_encode(std::span<const std::uint8_t>(md.data(), len));
}

lab::Result<void, PairingError> crypto_provider(SSL_CTX* ctx) {
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
    return lab::fail(PairingError::tls(openssl_error("key exchange groups refused")));
  }
  return {};
}

lab::Result<TlsConfig, PairingError> tls_identity(const LabCredentials& credentials) {
  ERR_clear_error();
  TlsConfig config;
  try {
    config = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return lab::fail(PairingError::tls(e.what()));
  }
  SSL_CTX* ctx = config->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return lab::fail(PairingError::tls(openssl_error("TLS 1.3 refused")));
  }
  if (auto r = crypto_provider(ctx); !r) return lab::fail(r.error());

  // Exactly one trust anchor: the first certificate of the lab CA file. No
  // system roots, nothing else from the file.
  auto ca_der = parse_certificate(credentials.ca);
  if (!ca_der) return lab::fail(ca_der.error());
  auto ca = x509_from_der(*ca_der);
  if (!ca) return lab::fail(ca.error());
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr || X509_STORE_add_cert(store, ca->get()) != 1) {
    X509_STORE_free(store);
    return lab::fail(PairingError::tls(openssl_error("the lab CA is not a usable trust anchor")));
  }
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it now

  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  // The anchor ends the chain even when it is not self-signed.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // The hub's name must be in the alternative names; the subject's CN never counts.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (X509_VERIFY_PARAM_set1_host(param, HUB_SERVER_NAME, 0) != 1) {
    return lab::fail(PairingError::tls(openssl_error("host name check refused")));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  // Only the first certificate of agent.crt is presented.
  auto cert_der = parse_certificate(credentials.cert);
  if (!cert_der) return lab::fail(cert_der.error());
  auto cert = x509_from_der(*cert_der);
  if (!cert) return lab::fail(cert.error());

  auto key_block =
      first_block(credentials.key, {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"});
  if (!key_block) return lab::fail(PairingError::pem("private key: " + key_block.error()));
  auto key = key_from_block(*key_block);
  if (!key) return lab::fail(key.error());

  if (SSL_CTX_use_certificate(ctx, cert->get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return lab::fail(PairingError::tls(openssl_error("the certificate and key do not fit")));
  }
  return config;
}

}  // namespace ostrel
