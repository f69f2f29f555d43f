#include "hub/hub_connect.hpp"
#include "hub/tls_identity.hpp"
#include "system/sha256.hpp"

#include "fake_hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

namespace ostrel {
namespace {

namespace asio = boost::asio;
using testing::FakeHub;
using testing::TestPki;

using testing::run_task;

TlsConfig client_tls(const TestPki& pki) {
  auto tls = tls_identity(LabCredentials{pki.ca_cert, pki.client_cert, pki.client_key});
  EXPECT_TRUE(tls.ok());
  return *tls;
}

// The error of one connection attempt, none when it opened; the stream is
// dropped inside the task, while its runtime still runs.
std::optional<Error> connect_error(std::string address, TlsConfig tls, ConnectLimits limits = {}) {
  return run_task([&]() -> asio::awaitable<std::optional<Error>> {
    auto ws = co_await connect_hub(address, "/agent", tls, limits);
    if (!ws) co_return std::move(ws).error();
    co_return std::nullopt;
  }());
}

std::string full_text(const Error& e) {
  std::string out = e.message();
  for (const auto& c : e.causes()) out += ": " + c;
  return out;
}

TEST(HubConnect, OpensWebSocketWithTheHubsNameWhateverTheAddress) {
  const TestPki pki = testing::make_test_pki("dev-1");
  FakeHub hub(pki, {});
  for (const std::string& address : {hub.address(), "localhost:" + std::to_string(hub.port())}) {
    auto error = connect_error(address, client_tls(pki));
    ASSERT_FALSE(error) << address << ": " << full_text(*error);
  }
  ASSERT_TRUE(hub.wait_scripts_done(2));
  for (const auto& conn : hub.connections()) {
    EXPECT_EQ(conn->host_header, "pelgra-lab-hub");
    EXPECT_EQ(conn->path, "/agent");
    EXPECT_EQ(conn->client_cn, "dev-1");
  }
}

TEST(HubConnect, NothingListeningIsUnreachable) {
  const TestPki pki = testing::make_test_pki("dev-1");
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto error = connect_error(address, client_tls(pki));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "could not reach the hub at " + address);
  ASSERT_EQ(error->causes().size(), 1u);  // the connection error
}

TEST(HubConnect, HubOfAnotherNameOrLabFailsTheHandshake) {
  const TestPki pki = testing::make_test_pki("dev-1");
  const TestPki wrong_name = testing::make_test_pki("dev-1", "some-other-host");
  const TestPki other_lab = testing::make_test_pki("dev-1");
  for (const TestPki* server : {&wrong_name, &other_lab}) {
    FakeHub hub(*server, {});
    auto error = connect_error(hub.address(), client_tls(pki));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "TLS handshake failed (is this the right lab hub?)");
    EXPECT_FALSE(error->causes().empty());
  }
}

TEST(HubConnect, SilentPeerTimesOutInTheTlsHandshake) {
  const TestPki pki = testing::make_test_pki("dev-1");
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  ConnectLimits limits;
  limits.tls = std::chrono::milliseconds(100);
  auto error = connect_error(address, client_tls(pki), limits);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "timed out in TLS handshake");
}

TEST(HubConnect, SplitsAndParsesAddresses) {
  struct Case {
    std::string text;
    bool splits;
    bool is_socket_address;
  };
  const Case cases[] = {
      {"192.168.1.10:7401", true, true},
      {"[fe80::1]:7401", true, true},
      {"hub.lab:7401", true, false},
      {"192.168.1.10", false, false},
      {"fe80::1:7401", false, false},
      {"[192.168.1.10]:7401", true, false},
      {"192.168.1.10:99999", false, false},
      {"192.168.1.10:", false, false},
      {"garbage", false, false},
      {"[::1]", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_host_port(c.text).has_value(), c.splits) << c.text;
    EXPECT_EQ(parse_socket_address(c.text).has_value(), c.is_socket_address) << c.text;
  }
  auto v6 = parse_socket_address("[fe80::1]:7401");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address().to_string(), "fe80::1");
  EXPECT_EQ(v6->port(), 7401);
}

TEST(HubConnect, EachPathHasItsOwnMessageLimit) {
  EXPECT_EQ(hub_message_limit("/agent"), MAX_HUB_MESSAGE);
  EXPECT_EQ(hub_message_limit("/pair"), MAX_HUB_MESSAGE);
  EXPECT_EQ(hub_message_limit("/share/0123456789abcdef0123456789abcdef"), MAX_SHARE_MESSAGE);
  EXPECT_EQ(hub_message_limit("/update/ab12"), MAX_UPDATE_MESSAGE);
  EXPECT_EQ(hub_message_limit("/sharex"), MAX_HUB_MESSAGE);
}

// Byte i of a streamed test message.
char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 131 + i / 7) & 0xFF); }

struct PieceLog {
  std::vector<PiecesRead> messages;
  std::size_t largest_piece = 0;
  std::string binary_sha;
  std::string text;
  std::optional<Error> error;
};

// Reads every message of one link to `path` with a 64 KiB buffer.
PieceLog read_all_pieces(const std::string& address, const TlsConfig& tls, const std::string& path,
                         std::uint64_t max_bytes) {
  return run_task([&]() -> asio::awaitable<PieceLog> {
    PieceLog log;
    auto ws = co_await connect_hub(address, path, tls);
    if (!ws) {
      log.error = std::move(ws).error();
      co_return log;
    }
    std::vector<unsigned char> buffer(std::size_t{64} * 1024);
    Sha256 sha;
    PieceSink sink = [&](MessageKind kind,
                         std::span<const unsigned char> piece) -> asio::awaitable<Result<void>> {
      log.largest_piece = std::max(log.largest_piece, piece.size());
      if (kind == MessageKind::Binary) sha.update(piece);
      if (kind == MessageKind::Text) log.text.append(piece.begin(), piece.end());
      co_return Result<void>();
    };
    for (;;) {
      auto read = co_await read_message_pieces(**ws, buffer, max_bytes, sink);
      if (!read) {
        log.error = std::move(read).error();
        break;
      }
      log.messages.push_back(*read);
      if (read->kind == MessageKind::Closed) break;
    }
    log.binary_sha = sha.finish_hex();
    co_return log;
  }());
}

TEST(HubConnect, ReadsALargeMessageInPiecesNeverWhole) {
  const TestPki pki = testing::make_test_pki("dev-1");
  constexpr std::uint64_t big = 3 * 1024 * 1024 + 17;  // above the /agent limit
  FakeHub hub(pki, {});
  hub.serve_path("/share/", [&](testing::Connection& c) -> asio::awaitable<void> {
    co_await c.send_text("hi");
    co_await c.send_binary_stream(big, std::size_t{1000} * 1000,
                                  [](std::uint64_t at, std::span<char> out) {
                                    for (std::size_t i = 0; i < out.size(); ++i)
                                      out[i] = pattern_byte(at + i);
                                  });
    co_await c.send_binary("");
    co_await c.close();
  });
  auto log = read_all_pieces(hub.address(), client_tls(pki), "/share/abc", MAX_SHARE_MESSAGE);
  ASSERT_FALSE(log.error) << full_text(*log.error);
  ASSERT_EQ(log.messages.size(), 4u);
  EXPECT_EQ(log.messages[0].kind, MessageKind::Text);
  EXPECT_EQ(log.text, "hi");
  EXPECT_EQ(log.messages[1].kind, MessageKind::Binary);
  EXPECT_EQ(log.messages[1].size, big);
  EXPECT_EQ(log.messages[2].kind, MessageKind::Binary);
  EXPECT_EQ(log.messages[2].size, 0u);
  EXPECT_EQ(log.messages[3].kind, MessageKind::Closed);
  EXPECT_LE(log.largest_piece, 64u * 1024);

  std::string all(big, '\0');
  for (std::uint64_t i = 0; i < big; ++i) all[i] = pattern_byte(i);
  EXPECT_EQ(log.binary_sha, sha256_hex(all));
}

TEST(HubConnect, MessageAboveTheBoundOrAgentLimitFailsTheRead) {
  const TestPki pki = testing::make_test_pki("dev-1");
  FakeHub hub(pki, {[](testing::Connection& c) -> asio::awaitable<void> {
                co_await c.send_binary(std::string(MAX_HUB_MESSAGE + 1, 'x'));
                co_await c.wait_closed();
              }});
  hub.serve_path("/share/", [](testing::Connection& c) -> asio::awaitable<void> {
    co_await c.send_binary(std::string(2000, 'x'));
    co_await c.wait_closed();
  });
  auto on_share = read_all_pieces(hub.address(), client_tls(pki), "/share/abc", 1000);
  ASSERT_TRUE(on_share.error);
  EXPECT_FALSE(on_share.error->message().empty());
  // /agent keeps its own limit whatever the caller asks.
  auto on_agent = read_all_pieces(hub.address(), client_tls(pki), "/agent", MAX_HUB_MESSAGE);
  ASSERT_TRUE(on_agent.error);
  EXPECT_TRUE(on_agent.messages.empty());
}

TEST(HubConnect, SinkErrorStopsTheRead) {
  const TestPki pki = testing::make_test_pki("dev-1");
  FakeHub hub(pki, {[](testing::Connection& c) -> asio::awaitable<void> {
                co_await c.send_binary("abc");
                co_await c.wait_closed();
              }});
  auto error = run_task([&]() -> asio::awaitable<std::optional<Error>> {
    auto ws = co_await connect_hub(hub.address(), "/agent", client_tls(pki));
    if (!ws) co_return std::move(ws).error();
    std::vector<unsigned char> buffer(16);
    PieceSink refuse = [](MessageKind,
                          std::span<const unsigned char>) -> asio::awaitable<Result<void>> {
      co_return lab::fail(Error("disk full"));
    };
    auto read = co_await read_message_pieces(**ws, buffer, 100, refuse);
    if (!read) co_return std::move(read).error();
    co_return std::nullopt;
  }());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "disk full");
}

}  // namespace
}  // namespace ostrel
