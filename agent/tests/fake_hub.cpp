#include "fake_hub.hpp"

#include "hub/openssl_ptr.hpp"
#include "protocol/helpers.hpp"
#include "protocol/hub_messages.hpp"
#include "protocol/json_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace ostrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// ---- test PKI ----

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key pem");
  return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "cert pem");
  return bio_text(bio.get());
}

CertPtr read_cert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

KeyPtr read_key(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::atomic<long> next_serial{1};

// A certificate for `subject_key`, signed by `issuer_key` (self-signed when
// `issuer` is null).
CertPtr make_cert(EVP_PKEY* subject_key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                  bool ca, const std::string& dns_name) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer ? issuer : cert.get();
  if (ca) {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature");
  }
  if (!dns_name.empty()) {
    add_ext(cert.get(), issuer_cert, NID_subject_alt_name, ("DNS:" + dns_name).c_str());
    add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
  } else if (!ca) {
    add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "clientAuth");
  }
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

TestPki make_test_pki(const std::string& device_id, const std::string& server_name) {
  TestPki pki;
  auto ca_key = new_key();
  auto ca = make_cert(ca_key.get(), "Test Lab CA", nullptr, ca_key.get(), true, "");
  pki.ca_cert = cert_pem(ca.get());
  pki.ca_key = key_pem(ca_key.get());
  auto server_key = new_key();
  auto server =
      make_cert(server_key.get(), server_name, ca.get(), ca_key.get(), false, server_name);
  pki.server_cert = cert_pem(server.get());
  pki.server_key = key_pem(server_key.get());
  auto [cert, key] = issue_client_cert(pki, device_id);
  pki.client_cert = cert;
  pki.client_key = key;
  return pki;
}

std::pair<std::string, std::string> issue_client_cert(const TestPki& pki, const std::string& cn) {
  auto ca = read_cert(pki.ca_cert);
  auto ca_key = read_key(pki.ca_key);
  auto key = new_key();
  auto cert = make_cert(key.get(), cn, ca.get(), ca_key.get(), false, "");
  return {cert_pem(cert.get()), key_pem(key.get())};
}

std::optional<std::string> sign_csr(const TestPki& pki, const std::string& csr_pem,
                                    const std::string& cn_override) {
  BioPtr bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return std::nullopt;
  KeyPtr pub(X509_REQ_get_pubkey(req.get()));
  if (!pub) return std::nullopt;
  std::string cn = cn_override.empty() ? csr_common_name(csr_pem) : cn_override;
  auto ca = read_cert(pki.ca_cert);
  auto ca_key = read_key(pki.ca_key);
  auto cert = make_cert(pub.get(), cn, ca.get(), ca_key.get(), false, "");
  return cert_pem(cert.get());
}

std::string csr_common_name(const std::string& csr_pem) {
  BioPtr bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return {};
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

std::string message_type(const std::string& json) {
  // Just enough of a reader for the tests: the "type" member's string value.
  auto at = json.find("\"type\":\"");
  if (at == std::string::npos) return {};
  at += 8;
  auto end = json.find('"', at);
  return end == std::string::npos ? std::string() : json.substr(at, end - at);
}

// ---- connections ----

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Connection::Impl {
  std::shared_ptr<WsStream> ws;
  mutable std::mutex mutex;
  std::vector<HubRecord> records;
  bool ended = false;
  std::optional<std::string> last_read_type;
};

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(tuple_awaitable);
}
}  // namespace

asio::awaitable<bool> Connection::send_text(std::string text) {
  impl->ws->text(true);
  auto [ec, n] = co_await impl->ws->async_write(asio::buffer(text), tuple_awaitable);
  co_return !ec;
}

asio::awaitable<bool> Connection::send_binary(std::string bytes) {
  impl->ws->binary(true);
  auto [ec, n] = co_await impl->ws->async_write(asio::buffer(bytes), tuple_awaitable);
  co_return !ec;
}

asio::awaitable<bool> Connection::send_binary_stream(
    std::uint64_t size, std::size_t frame,
    std::function<void(std::uint64_t, std::span<char>)> fill) {
  impl->ws->binary(true);
  std::string buffer(std::max<std::size_t>(frame, 1), '\0');
  std::uint64_t sent = 0;
  do {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - sent));
    fill(sent, std::span<char>(buffer.data(), n));
    const bool last = sent + n == size;
    // Written in place: an asynchronous write goes through the runtime once
    // per TLS record (16 KiB), which made this hub slower than the agent it
    // measures. The other tasks of this hub wait for one frame at most.
    beast::error_code ec;
    impl->ws->write_some(last, asio::buffer(buffer.data(), n), ec);
    if (ec) co_return false;
    sent += n;
  } while (sent < size);
  co_return true;
}

asio::awaitable<void> Connection::ping() { co_await impl->ws->async_ping({}, tuple_awaitable); }

asio::awaitable<void> Connection::close() {
  co_await impl->ws->async_close(websocket::close_code::normal, tuple_awaitable);
}

void Connection::drop() {
  beast::error_code ignored;
  beast::get_lowest_layer(*impl->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(*impl->ws).socket().close(ignored);
}

void Connection::stop_reading_after(std::string type) {
  std::lock_guard lock(impl->mutex);
  impl->last_read_type = std::move(type);
}

asio::awaitable<std::optional<HubRecord>> Connection::wait_for(std::string type,
                                                               std::chrono::milliseconds limit,
                                                               std::size_t index) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(impl->mutex);
      std::size_t seen = 0;
      for (const auto& r : impl->records) {
        if (!type.empty() && (r.binary || message_type(r.data) != type)) continue;
        if (seen++ == index) co_return r;
      }
      if (impl->ended) co_return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    co_await pause(std::chrono::milliseconds(1));
  }
}

asio::awaitable<bool> Connection::wait_closed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(impl->mutex);
      if (impl->ended) co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await pause(std::chrono::milliseconds(1));
  }
}

asio::awaitable<void> Connection::sleep(std::chrono::milliseconds d) { co_await pause(d); }

std::vector<HubRecord> Connection::records() const {
  std::lock_guard lock(impl->mutex);
  return impl->records;
}

// ---- the hub ----

FakeHub::FakeHub(const TestPki& pki, std::vector<HubScript> scripts, bool client_certs)
    : tls_(asio::ssl::context::tls_server), scripts_(std::move(scripts)) {
  SSL_CTX* ctx = tls_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  tls_.use_certificate_chain(asio::buffer(pki.server_cert));
  tls_.use_private_key(asio::buffer(pki.server_key), asio::ssl::context::pem);
  tls_.add_certificate_authority(asio::buffer(pki.ca_cert));
  tls_.set_verify_mode(client_certs
                           ? asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert
                           : asio::ssl::verify_none);

  acceptor_ =
      std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakeHub::~FakeHub() {
  io_.stop();
  thread_.join();
}

std::string FakeHub::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::size_t FakeHub::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool FakeHub::wait_scripts_done(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done_ >= n; });
}

std::vector<std::shared_ptr<Connection>> FakeHub::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<std::chrono::steady_clock::time_point> FakeHub::accept_times() const {
  std::lock_guard lock(mutex_);
  return accept_times_;
}

asio::awaitable<void> FakeHub::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(tuple_awaitable);
    if (ec) co_return;
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
      accept_times_.push_back(std::chrono::steady_clock::now());
    }
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

void FakeHub::serve_path(std::string prefix, HubScript script) {
  std::lock_guard lock(mutex_);
  path_scripts_.emplace_back(std::move(prefix), std::move(script));
}

HubScript FakeHub::script_for(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (const auto& [prefix, script] : path_scripts_) {
    if (path.starts_with(prefix)) return script;
  }
  if (scripts_.empty()) return {};
  return scripts_[std::min(next_script_++, scripts_.size() - 1)];
}

asio::awaitable<void> FakeHub::serve(tcp::socket socket) {
  auto conn = std::make_shared<Connection>();
  conn->impl = std::make_shared<Connection::Impl>();
  auto ws = std::make_shared<WsStream>(std::move(socket), tls_);
  conn->impl->ws = ws;
  auto finish = [this] {
    std::lock_guard lock(mutex_);
    ++done_;
    changed_.notify_all();
  };

  beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(10));
  auto [hec] =
      co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
  if (hec) {
    script_for("");  // a link that failed still takes its turn
    finish();
    co_return;
  }
  if (X509* peer = SSL_get1_peer_certificate(ws->next_layer().native_handle())) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
    conn->client_cn = buf;
    X509_free(peer);
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [rec, rn] = co_await http::async_read(ws->next_layer(), buffer, request, tuple_awaitable);
  if (rec) {
    script_for("");
    finish();
    co_return;
  }
  conn->host_header = std::string(request[http::field::host]);
  conn->path = std::string(request.target());
  HubScript script = script_for(conn->path);
  beast::get_lowest_layer(*ws).expires_never();
  ws->read_message_max(std::size_t{4} * 1024 * 1024);
  auto [aec] = co_await ws->async_accept(request, tuple_awaitable);
  {
    std::lock_guard lock(mutex_);
    connections_.push_back(conn);
  }
  if (aec) {
    finish();
    co_return;
  }

  // The reader records everything the agent sends until the link ends.
  auto impl = conn->impl;
  asio::co_spawn(
      io_,
      [impl, ws]() -> asio::awaitable<void> {
        beast::flat_buffer buf;
        for (;;) {
          auto [ec, n] = co_await ws->async_read(buf, tuple_awaitable);
          std::lock_guard lock(impl->mutex);
          if (ec) {
            impl->ended = true;
            co_return;
          }
          impl->records.push_back(HubRecord{std::chrono::steady_clock::now(), !ws->got_text(),
                                            beast::buffers_to_string(buf.data())});
          buf.consume(buf.size());
          if (impl->last_read_type &&
              message_type(impl->records.back().data) == *impl->last_read_type) {
            co_return;
          }
        }
      },
      asio::detached);

  if (script) co_await script(*conn);
  finish();
}

std::string welcome_message(std::string lab) {
  return lab::proto::encode_hub_message(
      lab::proto::hub_msg::Welcome{1, std::move(lab), lab::proto::now_ms()});
}

}  // namespace ostrel::testing
