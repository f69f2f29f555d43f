#include "hub/tls_identity.hpp"
#include "hub/hub_session.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "hub/openssl_ptr.hpp"

namespace ostrel {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// ---- a small certificate authority for the tests

struct Issued {
  KeyPtr key;
  CertPtr cert;
  std::string key_pem() const {  // PKCS#8
    BioPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(b.get());
  }
  std::string traditional_key_pem() const {  // "EC PRIVATE KEY"
    BioPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey_traditional(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(b.get());
  }
  std::string cert_pem() const {
    BioPtr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(b.get(), cert.get());
    return bio_text(b.get());
  }
  std::string der() const {
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert.get(), &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return s;
  }
};

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

enum class Use { Ca, Server, Client };

// A certificate for `cn`; `san` names a DNS alternative name when given.
// Self-signed when `issuer` is null.
Issued issue(const std::string& cn, Use use, const Issued* issuer,
             const std::optional<std::string>& san = std::nullopt, long valid_from_secs = -3600,
             long valid_until_secs = 3600L * 24) {
  static std::atomic<long> serial{1};
  Issued out{KeyPtr(EVP_EC_gen("P-256")), CertPtr(X509_new())};
  X509* c = out.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), valid_from_secs);
  X509_gmtime_adj(X509_getm_notAfter(c), valid_until_secs);
  X509_set_pubkey(c, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuer_cert = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  if (use == Use::Ca) {
    add_ext(c, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, issuer_cert, NID_ext_key_usage, use == Use::Server ? "serverAuth" : "clientAuth");
  }
  if (san) add_ext(c, issuer_cert, NID_subject_alt_name, "DNS:" + *san);
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

struct Lab {
  Issued ca = issue("Test Lab CA", Use::Ca, nullptr);
  Issued client = issue("device-0001", Use::Client, &ca);
  LabCredentials credentials() const {
    return {ca.cert_pem(), client.cert_pem(), client.key_pem()};
  }
};

// ---- a TLS server on 127.0.0.1 that takes one connection

struct ServerSeen {
  bool handshake_ok = false;
  std::string client_cn;  // of the certificate the client presented
};

class TlsServer {
 public:
  TlsServer(const Issued& server, const Issued& client_ca, int version)
      : ctx_(ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    SSL_CTX_set_min_proto_version(ctx_.native_handle(), version);
    SSL_CTX_set_max_proto_version(ctx_.native_handle(), version);
    ctx_.use_certificate_chain(asio::buffer(server.cert_pem()));
    ctx_.use_private_key(asio::buffer(server.key_pem()), ssl::context::pem);
    ctx_.add_certificate_authority(asio::buffer(client_ca.cert_pem()));
    ctx_.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  ServerSeen seen() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void serve() {
    ssl::stream<tcp::socket> s(io_, ctx_);
    boost::system::error_code ec;
    acceptor_.accept(s.next_layer(), ec);
    if (ec) return;
    s.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    seen_.handshake_ok = true;
    if (X509* peer = SSL_get0_peer_certificate(s.native_handle())) {
      char cn[128] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      seen_.client_cn = cn;
    }
    asio::write(s, asio::buffer("k", 1), ec);
  }

  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  ServerSeen seen_;
};

// Connects with the agent's TLS set-up as the hub link does and waits for the
// server's one byte, so both ends have finished their checks.
boost::system::error_code connect(const TlsConfig& config, unsigned short port) {
  asio::io_context io;
  ssl::stream<tcp::socket> s(io, *config);
  SSL_set_tlsext_host_name(s.native_handle(), HUB_SERVER_NAME);
  boost::system::error_code ec;
  s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) s.handshake(ssl::stream_base::client, ec);
  char byte = 0;
  if (!ec) asio::read(s, asio::buffer(&byte, 1), ec);
  s.next_layer().close();
  return ec;
}

TEST(TlsIdentity, AcceptsTheLabHubAndPresentsTheClientCertificate) {
  Lab lab;
  const Issued hub = issue("hub", Use::Server, &lab.ca, "pelgra-lab-hub");
  auto config = tls_identity(lab.credentials());
  ASSERT_TRUE(config) << config.error().text();
  TlsServer server(hub, lab.ca, TLS1_3_VERSION);
  EXPECT_FALSE(connect(*config, server.port()));
  const auto seen = server.seen();
  EXPECT_TRUE(seen.handshake_ok);
  EXPECT_EQ(seen.client_cn, "device-0001");
}

TEST(TlsIdentity, RefusesServersThatAreNotTheLabHub) {
  Lab lab;
  const Lab other;
  struct Case {
    const char* what;
    Issued server;
    int version;
  };
  Case cases[] = {
      {"name only in the CN", issue("pelgra-lab-hub", Use::Server, &lab.ca), TLS1_3_VERSION},
      {"another name", issue("hub", Use::Server, &lab.ca, "other-hub"), TLS1_3_VERSION},
      {"another CA", issue("hub", Use::Server, &other.ca, "pelgra-lab-hub"), TLS1_3_VERSION},
      {"TLS 1.2 only", issue("hub", Use::Server, &lab.ca, "pelgra-lab-hub"), TLS1_2_VERSION},
  };
  auto config = tls_identity(lab.credentials());
  ASSERT_TRUE(config);
  for (auto& c : cases) {
    TlsServer server(c.server, lab.ca, c.version);
    EXPECT_TRUE(connect(*config, server.port())) << c.what;
    EXPECT_FALSE(server.seen().handshake_ok) << c.what;
  }
}

TEST(TlsIdentity, OnlyTheFirstCertificateOfTheCaFileIsTrusted) {
  Lab lab;
  const Lab second;
  LabCredentials creds = lab.credentials();
  creds.ca = lab.ca.cert_pem() + second.ca.cert_pem();
  auto config = tls_identity(creds);
  ASSERT_TRUE(config) << config.error().text();
  {
    TlsServer server(issue("hub", Use::Server, &lab.ca, "pelgra-lab-hub"), lab.ca, TLS1_3_VERSION);
    EXPECT_FALSE(connect(*config, server.port()));
  }
  {
    TlsServer server(issue("hub", Use::Server, &second.ca, "pelgra-lab-hub"), lab.ca,
                     TLS1_3_VERSION);
    EXPECT_TRUE(connect(*config, server.port()));
  }
  // The lab's fingerprint is the first certificate's too.
  auto der = parse_certificate(creds.ca);
  ASSERT_TRUE(der);
  EXPECT_EQ(*der, lab.ca.der());
  EXPECT_EQ(sha256_hex(*der), sha256_hex(lab.ca.der()));
}

TEST(TlsIdentity, KeyBlocksItAccepts) {
  Lab lab;
  const Issued hub = issue("hub", Use::Server, &lab.ca, "pelgra-lab-hub");
  for (const std::string& key :
       {lab.client.cert_pem() + lab.client.key_pem(),  // a certificate block first is skipped
        lab.client.traditional_key_pem()}) {
    LabCredentials creds = lab.credentials();
    creds.key = key;
    creds.cert = lab.client.cert_pem() + lab.ca.cert_pem();  // only the first is presented
    auto config = tls_identity(creds);
    ASSERT_TRUE(config) << config.error().text();
    TlsServer server(hub, lab.ca, TLS1_3_VERSION);
    EXPECT_FALSE(connect(*config, server.port()));
    EXPECT_EQ(server.seen().client_cn, "device-0001");
  }
}

TEST(TlsIdentity, Failures) {
  Lab lab;
  const Issued stranger = issue("someone", Use::Client, &lab.ca);
  std::string broken = lab.ca.cert_pem();
  broken.replace(broken.find('\n') + 5, 4, "!!!!");
  struct Case {
    const char* what;
    LabCredentials creds;
    PairingError::Kind kind;
    std::string text;  // empty: any text
  };
  const Case cases[] = {
      {"empty CA",
       {"", lab.client.cert_pem(), lab.client.key_pem()},
       PairingError::Kind::Pem,
       "certificate: no items found"},
      {"CA file with a key only",
       {lab.client.key_pem(), lab.client.cert_pem(), lab.client.key_pem()},
       PairingError::Kind::Pem,
       "certificate: no items found"},
      {"malformed CA block",
       {broken, lab.client.cert_pem(), lab.client.key_pem()},
       PairingError::Kind::Pem,
       ""},
      {"no certificate",
       {lab.ca.cert_pem(), "junk", lab.client.key_pem()},
       PairingError::Kind::Pem,
       "certificate: no items found"},
      {"no key",
       {lab.ca.cert_pem(), lab.client.cert_pem(), lab.client.cert_pem()},
       PairingError::Kind::Pem,
       "private key: no items found"},
      {"key of another certificate",
       {lab.ca.cert_pem(), lab.client.cert_pem(), stranger.key_pem()},
       PairingError::Kind::Tls,
       ""},
  };
  for (const auto& c : cases) {
    auto r = tls_identity(c.creds);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.what;
    }
    if (c.kind == PairingError::Kind::Tls) {
      EXPECT_TRUE(r.error().text().starts_with("TLS setup error: ")) << r.error().text();
    }
  }
  const auto malformed = parse_certificate(broken);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().text().starts_with("certificate: "));
  EXPECT_NE(malformed.error().text(), "certificate: no items found");
}

// A renewed certificate is held to the lab CA as the TLS identity holds the
// hub: the CA may sit below a root of its own, and the new certificate's dates
// are left to the hub (this PC's clock may lag).
TEST(RenewedCertificate, LabCaAsAnchorAndNoDateCheckForTheNewCertificate) {
  const Issued root = issue("School Root", Use::Ca, nullptr);
  const Issued lab_under_root = issue("Lab CA", Use::Ca, &root);
  const Issued self_signed_lab = issue("Lab CA", Use::Ca, nullptr);
  const Issued expired_lab = issue("Lab CA", Use::Ca, nullptr, std::nullopt, -7200, -3600);
  struct Case {
    const char* name;
    const Issued& ca;
    long from;
    long until;
    bool accepted;
  };
  const Case cases[] = {
      {"lab CA under a root", lab_under_root, -3600, 86400, true},
      {"valid from tomorrow by this PC's clock", self_signed_lab, 86400, 2L * 86400, true},
      {"expired by this PC's clock", self_signed_lab, -2L * 86400, -86400, true},
      {"lab CA under a root, valid from tomorrow", lab_under_root, 86400, 2L * 86400, true},
      {"the lab CA itself expired", expired_lab, -3600, 86400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Issued fresh = issue("device-0001", Use::Client, &c.ca, std::nullopt, c.from, c.until);
    const auto checked = check_renewed_certificate(c.ca.cert_pem(), fresh.cert_pem(),
                                                   fresh.key_pem(), "device-0001");
    EXPECT_EQ(checked.ok(), c.accepted) << (checked ? "" : checked.error());
  }
  // The same CA as the TLS identity takes it.
  const Issued client = issue("device-0001", Use::Client, &lab_under_root);
  EXPECT_TRUE(tls_identity({lab_under_root.cert_pem(), client.cert_pem(), client.key_pem()}).ok());
  // Still signed by the lab CA, not by its root.
  const Issued by_root = issue("device-0001", Use::Client, &root);
  EXPECT_FALSE(check_renewed_certificate(lab_under_root.cert_pem(), by_root.cert_pem(),
                                         by_root.key_pem(), "device-0001")
                   .ok());
}

TEST(Sha256Hex, KnownValuesAndShape) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1000, '\0')).size(), 64u);
}

}  // namespace
}  // namespace ostrel
