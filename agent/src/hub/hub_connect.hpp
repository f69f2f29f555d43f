#pragma once
// Opening a link to the lab's hub: TCP, TLS with the given client
// configuration, then a WebSocket on one of the hub's paths. Used by the hub
// session (/agent) and by everything else that talks to the hub.

#include "hub/tls_identity.hpp"
#include "system/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace ostrel {

// The largest message the hub may send on /agent: a slide of the largest
// size (10-byte header and 1,572,864 bytes of JPEG).
inline constexpr std::size_t MAX_HUB_MESSAGE = 1'572'874;
// A file share is at most 200 MiB in all, so no message on /share/{id} is larger.
inline constexpr std::uint64_t MAX_SHARE_MESSAGE = 209'715'200;
// An update package on /update/{sha256}.
inline constexpr std::uint64_t MAX_UPDATE_MESSAGE = 64ull * 1024 * 1024;

// The largest message accepted on a hub path: MAX_SHARE_MESSAGE under
// "/share/", MAX_UPDATE_MESSAGE under "/update/", MAX_HUB_MESSAGE elsewhere.
// The large ones must be read with read_message_pieces, never whole.
std::uint64_t hub_message_limit(std::string_view path);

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
// to hub_message_limit(path) bytes.
boost::asio::awaitable<Result<std::unique_ptr<HubStream>>> connect_hub(std::string address,
                                                                       std::string path,
                                                                       TlsConfig tls,
                                                                       ConnectLimits limits = {});

// What read_message_pieces found.
enum class MessageKind {
  Text,
  Binary,
  Closed
};  // Closed: a close message or the end of the stream
struct PiecesRead {
  MessageKind kind = MessageKind::Closed;
  std::uint64_t size = 0;  // bytes of the message
};

// Takes one piece of a message; an error stops the read and becomes its result.
using PieceSink = std::function<boost::asio::awaitable<Result<void>>(
    MessageKind, std::span<const unsigned char>)>;

// Reads the next message of `ws` in pieces of at most buffer.size() bytes and
// hands each non-empty piece to `sink` before reading on, so a message is never
// held whole. Ping and pong are answered by the stream itself. A message above
// `max_bytes` fails the read (the stream's message limit is set to it), as does
// any other read error, with the WebSocket's own text.
boost::asio::awaitable<Result<PiecesRead>> read_message_pieces(HubStream& ws,
                                                               std::span<unsigned char> buffer,
                                                               std::uint64_t max_bytes,
                                                               const PieceSink& sink);

// Takes one filled piece and gives the buffer to fill next: the same one, or
// another while the caller still works on this piece. An error stops the read.
using BlockingPieceSink =
    std::function<Result<std::span<unsigned char>>(MessageKind, std::span<const unsigned char>)>;

// read_message_pieces with blocking reads on the calling thread, for a pool
// thread that takes a large message as fast as it arrives: each TLS record is
// read as soon as it is there, with no trip through the runtime per record.
// The first piece goes into `buffer`, each later one into the (non-empty)
// buffer the sink gave last. Nothing else may use `ws` meanwhile; shutting
// its socket down ends a read that waits.
Result<PiecesRead> read_message_pieces_blocking(HubStream& ws, std::span<unsigned char> buffer,
                                                std::uint64_t max_bytes,
                                                const BlockingPieceSink& sink);

}  // namespace ostrel
