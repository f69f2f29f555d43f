#include "hub/hub_connect.hpp"
#include "hub/tls_identity.hpp"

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
  for (std::string address : {hub.address(), "localhost:" + std::to_string(hub.port())}) {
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
      {"192.168.1.10:7401", true, true},  {"[fe80::1]:7401", true, true},
      {"hub.lab:7401", true, false},      {"192.168.1.10", false, false},
      {"fe80::1:7401", false, false},     {"[192.168.1.10]:7401", true, false},
      {"192.168.1.10:99999", false, false}, {"192.168.1.10:", false, false},
      {"garbage", false, false},          {"[::1]", false, false},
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

}  // namespace
}  // namespace ostrel
