#include "hub/pairing.hpp"

#include "hub/hub_session.hpp"
#include "hub/last_hub.hpp"
#include "hub/tls_identity.hpp"
#include "system/credentials.hpp"

#include "common/log.hpp"
#include "protocol/helpers.hpp"
#include "protocol/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <openssl/ssl.h>

namespace ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace proto = lab::proto;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "ostrel::pair";
constexpr const char* WRONG_CODE_TEXT = "That code is not right (or this is not your lab's hub).";
constexpr const char* BAD_REPLY_TEXT = "bad reply from the hub";

Error pairing_error(const PairingError& e) { return Error(e.text()); }

asio::awaitable<Result<void>> write_pair_request(HubStream& ws, const proto::PairRequest& request) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(proto::encode_pair_request(request)),
                                         asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return lab::fail(Error(ec.message()));
  co_return Result<void>();
}

// Where the hub is: the configured address, else the one lab hub on the LAN.
asio::awaitable<Result<std::string>> choose_hub(const PairingSetup& setup) {
  if (setup.configured_hub) co_return *setup.configured_hub;
  setup.print("Looking for lab hubs on this network...\n");
  auto found = co_await discover_hubs(setup.limits.search, setup.mdns);
  if (!found)
    co_return lab::fail(std::move(found).error().context("cannot look for hubs on this network"));
  std::vector<DiscoveredHub> hubs;
  for (auto& hub : *found) {
    if (hub.v == 1) hubs.push_back(std::move(hub));
  }
  if (hubs.empty()) {
    co_return lab::fail(Error(
        "No lab hub found on this network. Is Pelgra Lab open on the teacher's PC? Or give its "
        "address: ostreld pair <code> --hub 192.168.1.10:7401"));
  }
  if (hubs.size() > 1) {
    co_return lab::fail(Error(
        fmt::format("Several labs answered:\n{}\nPick one: ostreld pair <code> --hub <address>",
                    fmt::join(hub_choices(hubs), "\n"))));
  }
  const auto name = proto::clean_for_log(hubs.front().name);
  auto answered = co_await probe_hubs(hubs.front(), setup.limits.probe);
  if (!answered) {
    co_return lab::fail(
        Error(fmt::format("{}, answered but cannot be reached from this PC", name)));
  }
  const auto address = address_text(*answered);
  setup.print(fmt::format("Found {} at {}.\n", name, address));
  co_return address;
}

}  // namespace

lab::Result<TlsConfig, PairingError> pairing_tls_config() {
  TlsConfig config;
  try {
    config = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return lab::fail(PairingError::tls(e.what()));
  }
  SSL_CTX* ctx = config->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return lab::fail(PairingError::tls("TLS 1.3 refused"));
  }
  if (auto r = crypto_provider(ctx); !r) return lab::fail(r.error());
  // Any certificate: the tags made with the pairing code are what the agent
  // trusts. OpenSSL still checks the handshake's signature with its key.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return config;
}

lab::Result<std::pair<std::string, std::string>, PairingError> new_key_and_request(
    const std::string& device_id) {
  auto made = make_renewal_request(device_id);
  if (!made) return lab::fail(PairingError::cert(made.error()));
  return std::pair{std::move(made->key_pem), std::move(made->csr_pem)};
}

std::optional<std::string> pairing_code(std::string_view code) {
  // A code pasted from a web page or a chat may carry a no-break space.
  code = proto::trim_unicode_ws(code);
  if (code.size() != 6) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(code);
}

asio::awaitable<Result<proto::PairReply>> wait_pair_reply(HubStream& ws,
                                                          std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // Control frames never complete a read; they only push the deadline on.
  ws.control_callback(
      [&](websocket::frame_type, beast::string_view) { deadline = Clock::now() + limit; });
  struct Reset {
    HubStream& ws;
    ~Reset() { ws.control_callback(); }
  } reset{ws};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline_passed = [&]() -> asio::awaitable<void> {
    while (Clock::now() < deadline) {
      timer.expires_at(deadline);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  for (;;) {
    beast::flat_buffer buffer;
    auto outcome =
        co_await (ws.async_read(buffer, asio::as_tuple(asio::use_awaitable)) || deadline_passed());
    if (outcome.index() == 1) co_return lab::fail(Error("the hub stopped answering"));
    auto [ec, n] = std::get<0>(outcome);
    (void)n;
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated) {
      co_return lab::fail(Error("the hub closed the connection"));
    }
    if (ec) co_return lab::fail(Error(ec.message()));
    if (!ws.got_text()) {
      deadline = Clock::now() + limit;
      continue;
    }
    auto reply = proto::read_pair_reply(beast::buffers_to_string(buffer.data()));
    if (!reply) co_return lab::fail(Error(reply.error()));
    co_return std::move(*reply);
  }
}

asio::awaitable<Result<void>> pair_command(PairingSetup setup) {
  auto address = co_await choose_hub(setup);
  if (!address) co_return lab::fail(std::move(address).error());
  setup.print(fmt::format("Pairing {} with the lab hub at {}...\n",
                          proto::clean_for_log(setup.device.hostname), *address));
  const auto code = pairing_code(setup.code);
  if (!code) co_return lab::fail(Error("the pairing code is 6 digits"));

  auto tls = pairing_tls_config();
  if (!tls) co_return lab::fail(pairing_error(tls.error()));
  auto ws = co_await connect_hub(*address, "/pair", *tls, setup.limits.connect);
  if (!ws) co_return lab::fail(std::move(ws).error());

  auto exchange = pairing_exchange(*code);
  if (!exchange) co_return lab::fail(pairing_error(exchange.error()));
  // Requests are named before they are awaited: GCC 12 frees a braced
  // temporary inside a co_await expression twice.
  const proto::PairRequest start = proto::pair_request::Start{proto::PAIRING_PROTOCOL, setup.device,
                                                              proto::hex_encode(exchange->message)};
  if (auto sent = co_await write_pair_request(**ws, start); !sent) {
    co_return lab::fail(std::move(sent).error());
  }

  auto first = co_await wait_pair_reply(**ws, setup.limits.challenge);
  if (!first) co_return lab::fail(std::move(first).error());
  if (auto* refused = std::get_if<proto::pair_reply::Refused>(&*first)) {
    co_return lab::fail(Error(refused->reason));
  }
  const auto* challenge = std::get_if<proto::pair_reply::Challenge>(&*first);
  if (!challenge) {
    co_return lab::fail(
        Error(fmt::format("unexpected reply from the hub: {}", proto::display_pair_reply(*first))));
  }
  const auto hub_message = proto::hex_decode(challenge->pake);
  if (!hub_message) co_return lab::fail(Error(BAD_REPLY_TEXT));
  auto keys = finish_pairing_exchange(*exchange, *hub_message);
  if (!keys) co_return lab::fail(pairing_error(keys.error()));
  auto ca_der = parse_certificate(challenge->ca_pem);
  if (!ca_der) co_return lab::fail(pairing_error(ca_der.error()));
  const auto ca_tag = proto::hex_decode(challenge->tag);
  if (!ca_tag) co_return lab::fail(Error(BAD_REPLY_TEXT));
  if (!check_pair_tag(*keys, "hub:ca-certificate", *ca_der, *ca_tag)) {
    co_return lab::fail(Error(WRONG_CODE_TEXT));
  }
  auto request = new_key_and_request(setup.device.id);
  if (!request) co_return lab::fail(pairing_error(request.error()));
  auto request_der = certificate_request(request->second);
  if (!request_der) co_return lab::fail(pairing_error(request_der.error()));
  const auto tag = pair_tag(*keys, "agent:certificate-request", *request_der);
  const proto::PairRequest csr = proto::pair_request::Csr{
      request->second, proto::hex_encode(std::span<const std::uint8_t>(tag))};
  if (auto sent = co_await write_pair_request(**ws, csr); !sent) {
    co_return lab::fail(std::move(sent).error());
  }

  std::string cert_pem;
  bool waiting_told = false;
  for (;;) {
    auto reply = co_await wait_pair_reply(**ws, setup.limits.approval);
    if (!reply) co_return lab::fail(std::move(reply).error());
    if (std::holds_alternative<proto::pair_reply::Waiting>(*reply)) {
      if (!waiting_told) {
        lab::log::info(kTarget, "code accepted; waiting for a lab admin to approve this PC");
        setup.print(
            "Code accepted. Ask a lab admin to approve this PC under Add PCs in the console.\n");
        waiting_told = true;
      }
      continue;
    }
    if (auto* refused = std::get_if<proto::pair_reply::Refused>(&*reply)) {
      co_return lab::fail(Error(refused->reason));
    }
    if (std::holds_alternative<proto::pair_reply::Challenge>(*reply)) {
      co_return lab::fail(Error("unexpected reply from the hub"));
    }
    const auto& approved = std::get<proto::pair_reply::Approved>(*reply);
    auto cert_der = parse_certificate(approved.cert_pem);
    if (!cert_der) co_return lab::fail(pairing_error(cert_der.error()));
    const auto cert_tag = proto::hex_decode(approved.tag);
    if (!cert_tag) co_return lab::fail(Error(BAD_REPLY_TEXT));
    if (!check_pair_tag(*keys, "hub:issued-certificate", *cert_der, *cert_tag)) {
      co_return lab::fail(Error("the certificate from the hub failed its check"));
    }
    cert_pem = approved.cert_pem;
    break;
  }

  const LabCredentials credentials{challenge->ca_pem, cert_pem, request->first};
  // Credentials the service could not use are never stored as a success.
  if (auto usable = tls_identity(credentials); !usable) {
    co_return lab::fail(
        Error(usable.error().text()).context("the credentials from the hub cannot be used"));
  }
  if (auto written = write_credentials(setup.state_dir, credentials); !written) {
    co_return lab::fail(Error(written.error().text()).context("saving the lab credentials"));
  }
  if (!setup.configured_hub) remember_hub(setup.state_dir, *address);
  setup.print(
      "Paired. This PC now appears in the lab. Restart the service: systemctl restart pelgra-ostrel\n");
  co_return Result<void>();
}

}  // namespace ostrel
