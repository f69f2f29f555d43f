#pragma once
// Opening a link to the lab's hub: TCP, TLS with the given client
// configuration, then a WebSocket on one of the hub's paths. Used by the hub
// session (/agent) and by everything else that talks to the hub.

#include "system/error.hpp"
#include "hub/tls_identity.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace ostrel {

// The largest message the hub may send: a slide of the largest size
// (10-byte header and 1,572,864 bytes of JPEG).
inline constexpr std::size_t MAX_HUB_MESSAGE = 1'572'874;

using HubStream =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// Each network step has its own limit.
struct ConnectLimits {
  std::chrono::milliseconds tcp{10'000};
  std::chrono::milliseconds tls{10'000};
  std::chrono::milliseconds websocket{10'000};
};

// "host:port" or "[v6]:port" split into its parts; none without a port.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> split_host_port(std::string_view address);

// The address as an IP socket address ("192.168.1.10:7401", "[fe80::1]:7401"),
// or none for anything else (a host name, garbage).
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view address);

// A WebSocket to `path` on the hub at `address` (host:port; a host name is
// resolved and its addresses tried in turn). The stream allows messages up
// to MAX_HUB_MESSAGE bytes.
boost::asio::awaitable<Result<std::unique_ptr<HubStream>>> connect_hub(
    std::string address, std::string path, TlsConfig tls, ConnectLimits limits = {});

}  // namespace ostrel
