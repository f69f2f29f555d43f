#pragma once
// The hub's side of pairing on /pair for the tests: the SPAKE2 exchange, the
// tags, the certificate signed by the test CA, and a plan of how the hub
// answers at each step (refusals, waiting replies, pings, silence, bad tags).

#include "hub/pairing_exchange.hpp"
#include "hub/tls_identity.hpp"

#include "agent_process.hpp"
#include "fake_hub.hpp"

#include "protocol/helpers.hpp"
#include "protocol/pairing_messages.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::testing {

namespace proto = lab::proto;

inline std::string hex32(const Bytes32& b) {
  return proto::hex_encode(std::span<const std::uint8_t>(b));
}

// What the fake hub does at each step.
struct PairPlan {
  std::string code = "123456";
  std::optional<std::string> first_reply;  // JSON sent instead of the challenge
  std::string ca_pem_after;                // appended to the CA text
  bool short_ca_tag = false;
  bool bad_cert_tag = false;
  bool foreign_cert = false;  // a certificate for another key
  int waiting = 2;
  int pings = 0;                          // while waiting, 100 ms apart
  std::chrono::milliseconds silence{0};   // before approving
  std::string cert_before;                // text before the certificate block
  std::optional<std::string> last_reply;  // JSON sent instead of approved
};

struct PairHubSeen {
  std::atomic<bool> csr_tag_ok{false};
  std::string csr_cn;
  std::string start_json;
};

inline HubScript pair_script(const TestPki& pki, const PairPlan& plan,
                             const std::shared_ptr<PairHubSeen>& seen) {
  return [&pki, plan, seen](Connection& c) -> boost::asio::awaitable<void> {
    auto start = co_await c.wait_for("start");
    if (!start) co_return;
    seen->start_json = start->data;
    if (plan.first_reply) {
      co_await c.send_text(*plan.first_reply);
      co_await c.wait_closed();
      co_return;
    }
    auto request = proto::decode_pair_request(start->data);
    const auto& s = std::get<proto::pair_request::Start>(*request);
    auto hub = *pairing_exchange(plan.code);
    auto keys = finish_pairing_exchange(hub, proto::hex_decode(s.pake).value_or(""));
    if (!keys) co_return;
    const std::string ca_pem = pki.ca_cert + plan.ca_pem_after;
    auto tag = pair_tag(*keys, "hub:ca-certificate", *parse_certificate(pki.ca_cert));
    std::string tag_hex = hex32(tag);
    if (plan.short_ca_tag) tag_hex.resize(62);
    // Named before the co_await: GCC 12 frees braced temporaries there twice.
    const proto::PairReply challenge =
        proto::pair_reply::Challenge{proto::hex_encode(hub.message), ca_pem, tag_hex};
    const std::string challenge_text = proto::encode_pair_reply(challenge);
    co_await c.send_text(challenge_text);

    // Made before the wait for the request, which has a short limit in the tests.
    const std::string foreign_cert =
        plan.foreign_cert ? issue_client_cert(pki, TEST_DEVICE_ID).first : "";
    auto csr_record = co_await c.wait_for("csr");
    if (!csr_record) co_return;
    const auto csr =
        std::get<proto::pair_request::Csr>(*proto::decode_pair_request(csr_record->data));
    auto der = certificate_request(csr.csr_pem);
    seen->csr_tag_ok = der && check_pair_tag(*keys, "agent:certificate-request", *der,
                                             proto::hex_decode(csr.tag).value_or(""));
    seen->csr_cn = csr_common_name(csr.csr_pem);
    for (int i = 0; i < plan.waiting; ++i) co_await c.send_text(R"({"type":"waiting"})");
    for (int i = 0; i < plan.pings; ++i) {
      co_await c.sleep(std::chrono::milliseconds(100));
      co_await c.ping();
    }
    if (plan.silence.count()) co_await c.sleep(plan.silence);
    if (plan.last_reply) {
      co_await c.send_text(*plan.last_reply);
      co_await c.wait_closed();
      co_return;
    }
    const std::string cert =
        plan.foreign_cert ? foreign_cert : sign_csr(pki, csr.csr_pem).value_or("");
    auto cert_tag = pair_tag(*keys, "hub:issued-certificate", *parse_certificate(cert));
    if (plan.bad_cert_tag) cert_tag[0] ^= 1;
    const proto::PairReply approved =
        proto::pair_reply::Approved{plan.cert_before + cert, hex32(cert_tag)};
    const std::string approved_text = proto::encode_pair_reply(approved);
    co_await c.send_text(approved_text);
    co_await c.wait_closed();
  };
}

}  // namespace ostrel::testing
