#include "hub/hub_connect.hpp"

#include <fmt/core.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <charconv>

namespace ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

Error caused(std::string message, const boost::system::error_code& ec) {
  return Error(ec.message()).context(std::move(message));
}

bool valid_port(std::string_view port) {
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  return err == std::errc{} && end == port.data() + port.size() && value <= 65535 && !port.empty();
}

// A hub that goes away without a TLS goodbye has still ended the stream.
bool stream_ended(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

std::uint64_t hub_message_limit(std::string_view path) {
  if (path.starts_with("/share/")) return MAX_SHARE_MESSAGE;
  if (path.starts_with("/update/")) return MAX_UPDATE_MESSAGE;
  return MAX_HUB_MESSAGE;
}

std::optional<HostPort> split_host_port(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    auto port = address.substr(close + 2);
    if (!valid_port(port) || close == 1) return std::nullopt;
    return HostPort{std::string(address.substr(1, close - 1)), std::string(port)};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6
  auto port = address.substr(colon + 1);
  if (!valid_port(port)) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::optional<tcp::endpoint> parse_socket_address(std::string_view address) {
  bool bracketed = !address.empty() && address.front() == '[';
  auto parts = split_host_port(address);
  if (!parts) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(parts->host, ec);
  if (ec) return std::nullopt;
  // IPv6 only in brackets, IPv4 never in brackets; no zone ids.
  if (ip.is_v6() != bracketed) return std::nullopt;
  if (ip.is_v6() && ip.to_v6().scope_id() != 0) return std::nullopt;
  unsigned port = 0;
  std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), port);
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

asio::awaitable<Result<std::unique_ptr<HubStream>>> connect_hub(std::string address,
                                                                std::string path, TlsConfig tls,
                                                                ConnectLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  const std::string reach_error = fmt::format("could not reach the hub at {}", address);

  auto parts = split_host_port(address);
  if (!parts) {
    co_return lab::fail(Error("not a host:port address").context(reach_error));
  }

  // 1. Resolve and connect, both within the TCP limit.
  auto ws = std::make_unique<HubStream>(ex, *tls);
  auto& tcp_layer = beast::get_lowest_layer(*ws);
  {
    tcp::resolver resolver(ex);
    asio::steady_timer limit(ex);
    limit.expires_after(limits.tcp);
    auto outcome = co_await (resolver.async_resolve(parts->host, parts->port, tuple_awaitable) ||
                             limit.async_wait(tuple_awaitable));
    if (outcome.index() == 1) co_return lab::fail(Error("timed out reaching the hub"));
    auto [ec, endpoints] = std::get<0>(std::move(outcome));
    if (ec) co_return lab::fail(caused(reach_error, ec));

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit.expiry() - asio::steady_timer::clock_type::now());
    tcp_layer.expires_after(std::max(left, std::chrono::milliseconds(0)));
    auto [cec, endpoint] = co_await tcp_layer.async_connect(endpoints, tuple_awaitable);
    if (cec == beast::error::timeout) co_return lab::fail(Error("timed out reaching the hub"));
    if (cec) co_return lab::fail(caused(reach_error, cec));
  }

  // 2. Small messages (acknowledgements, heartbeats) should not wait for Nagle.
  boost::system::error_code ignored;
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);

  // 3. TLS, always naming the lab hub whatever the address.
  auto& tls_stream = ws->next_layer();
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), HUB_SERVER_NAME)) {
    co_return lab::fail(Error("could not set the server name")
                            .context("TLS handshake failed (is this the right lab hub?)"));
  }
  tcp_layer.expires_after(limits.tls);
  {
    auto [ec] =
        co_await tls_stream.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (ec == beast::error::timeout) co_return lab::fail(Error("timed out in TLS handshake"));
    if (ec) co_return lab::fail(caused("TLS handshake failed (is this the right lab hub?)", ec));
  }

  // 4. WebSocket upgrade; the request's host is always the hub's name.
  tcp_layer.expires_never();
  websocket::stream_base::timeout ws_limits{};
  ws_limits.handshake_timeout = limits.websocket;
  ws_limits.idle_timeout = websocket::stream_base::none();
  ws_limits.keep_alive_pings = false;
  ws->set_option(ws_limits);
  ws->read_message_max(hub_message_limit(path));
  {
    auto [ec] = co_await ws->async_handshake(HUB_SERVER_NAME, path, tuple_awaitable);
    if (ec == beast::error::timeout) co_return lab::fail(Error("timed out opening the connection"));
    if (ec) co_return lab::fail(caused("the hub refused the connection", ec));
  }
  // Later reads wait as long as the hub stays quiet; the session has its own limits.
  ws_limits.handshake_timeout = websocket::stream_base::none();
  ws->set_option(ws_limits);
  co_return std::move(ws);
}

asio::awaitable<Result<PiecesRead>> read_message_pieces(HubStream& ws,
                                                        std::span<unsigned char> buffer,
                                                        std::uint64_t max_bytes,
                                                        const PieceSink& sink) {
  ws.read_message_max(max_bytes);
  PiecesRead read;
  bool first = true;
  std::size_t filled = 0;
  // The TLS layer gives at most one record (16 KiB) per read; the buffer is
  // filled before the sink sees it, so the sink runs once per buffer.
  auto hand_over = [&]() -> asio::awaitable<Result<void>> {
    if (filled == 0) co_return Result<void>();
    auto taken = co_await sink(read.kind, std::span<const unsigned char>(buffer.data(), filled));
    filled = 0;
    co_return taken;
  };
  do {
    auto [ec, n] = co_await ws.async_read_some(
        asio::buffer(buffer.data() + filled, buffer.size() - filled), tuple_awaitable);
    if (stream_ended(ec)) {
      if (auto taken = co_await hand_over(); !taken) co_return lab::fail(std::move(taken).error());
      co_return PiecesRead{MessageKind::Closed, read.size};
    }
    if (ec) co_return lab::fail(Error(ec.message()));
    if (first) {
      read.kind = ws.got_text() ? MessageKind::Text : MessageKind::Binary;
      first = false;
    }
    read.size += n;
    filled += n;
    if (filled == buffer.size() || ws.is_message_done()) {
      if (auto taken = co_await hand_over(); !taken) co_return lab::fail(std::move(taken).error());
    }
  } while (!ws.is_message_done());
  co_return read;
}

Result<PiecesRead> read_message_pieces_blocking(HubStream& ws, std::span<unsigned char> buffer,
                                                std::uint64_t max_bytes,
                                                const BlockingPieceSink& sink) {
  ws.read_message_max(max_bytes);
  PiecesRead read;
  bool first = true;
  std::size_t filled = 0;
  auto hand_over = [&]() -> Result<void> {
    if (filled == 0) return {};
    auto next = sink(read.kind, std::span<const unsigned char>(buffer.data(), filled));
    filled = 0;
    if (!next) return lab::fail(std::move(next).error());
    buffer = *next;
    return {};
  };
  do {
    boost::system::error_code ec;
    const std::size_t n =
        ws.read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled), ec);
    if (stream_ended(ec)) {
      if (auto taken = hand_over(); !taken) return lab::fail(std::move(taken).error());
      return PiecesRead{MessageKind::Closed, read.size};
    }
    if (ec) return lab::fail(Error(ec.message()));
    if (first) {
      read.kind = ws.got_text() ? MessageKind::Text : MessageKind::Binary;
      first = false;
    }
    read.size += n;
    filled += n;
    if (filled == buffer.size() || ws.is_message_done()) {
      if (auto taken = hand_over(); !taken) return lab::fail(std::move(taken).error());
    }
  } while (!ws.is_message_done());
  return read;
}

}  // namespace ostrel
