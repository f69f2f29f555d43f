#pragma once
// `ostreld pair <code>`: find the hub (configured, else by mDNS), open /pair
// with a TLS set-up that accepts any server certificate (the code is the
// trust), run the SPAKE2 exchange, check the hub's CA by its tag, send a
// certificate request, wait for an administrator's approval, check the issued
// certificate by its tag, and store the credentials.

#include "hub/discovery.hpp"
#include "hub/hub_connect.hpp"
#include "hub/pairing_exchange.hpp"
#include "system/error.hpp"

#include "protocol/agent_messages.hpp"
#include "protocol/pairing_messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ostrel {

struct PairingLimits {
  std::chrono::milliseconds search{4000};
  std::chrono::milliseconds challenge{15'000};
  std::chrono::milliseconds approval{660'000};  // for each later reply
  std::chrono::milliseconds probe{PROBE_LIMIT};
  ConnectLimits connect;
};

struct PairingSetup {
  std::string code;
  std::optional<std::string> configured_hub;
  std::filesystem::path state_dir;
  lab::proto::DeviceInfo device;
  std::function<void(const std::string&)> print;  // standard output
  PairingLimits limits;
  MdnsOptions mdns;
};

// TLS 1.3 only, the agent's algorithm set, any server certificate, no client
// certificate. Handshake signatures are still checked.
lab::Result<TlsConfig, PairingError> pairing_tls_config();

// A new P-256 key (PKCS#8 PEM) and a request (PEM) whose subject is CN = id.
lab::Result<std::pair<std::string, std::string>, PairingError> new_key_and_request(
    const std::string& device_id);

// The next reply; the limit restarts with every message that is not text
// (pings included).
boost::asio::awaitable<Result<lab::proto::PairReply>> wait_pair_reply(
    HubStream& ws, std::chrono::milliseconds limit);

// The code trimmed of Unicode white space, when it is then 6 ASCII digits.
std::optional<std::string> pairing_code(std::string_view code);

boost::asio::awaitable<Result<void>> pair_command(PairingSetup setup);

}  // namespace ostrel
