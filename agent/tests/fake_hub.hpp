#pragma once
// A hub for the tests: TLS 1.3 WebSocket server on 127.0.0.1 with a test CA
// made here, a server certificate for "pelgra-lab-hub" and client
// certificates required. Each connection runs a script; every message the
// agent sends is recorded with its arrival time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

// Runs one task to its end on a fresh single-threaded runtime.
template <typename T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

// PEM texts of a lab made for one test.
struct TestPki {
  std::string ca_cert;
  std::string ca_key;
  std::string server_cert;  // names pelgra-lab-hub
  std::string server_key;
  std::string client_cert;  // CN = the device id
  std::string client_key;
};

// A new CA with a server and a client certificate signed by it.
TestPki make_test_pki(const std::string& device_id,
                      const std::string& server_name = "pelgra-lab-hub");

// A new P-256 key (PKCS#8 PEM) and a certificate for `cn`, signed by the CA.
std::pair<std::string, std::string> issue_client_cert(const TestPki& pki, const std::string& cn);

// Signs a certificate request with the CA, keeping its subject and key; none
// when the request cannot be read.
std::optional<std::string> sign_csr(const TestPki& pki, const std::string& csr_pem,
                                    const std::string& cn_override = "");

// The common name of a certificate request's subject.
std::string csr_common_name(const std::string& csr_pem);

struct HubRecord {
  std::chrono::steady_clock::time_point at;
  bool binary = false;
  std::string data;
};

struct Connection;
using HubScript = std::function<boost::asio::awaitable<void>(Connection&)>;

// The hub's welcome to the agent, naming `lab`.
std::string welcome_message(std::string lab = "Room 4");

// One accepted agent link, as its script sees it.
struct Connection {
  std::string host_header;
  std::string path;
  std::string client_cn;  // the agent certificate's common name

  // Sends; false when the link is gone.
  boost::asio::awaitable<bool> send_text(std::string text);
  boost::asio::awaitable<bool> send_binary(std::string bytes);
  // One binary message of `size` bytes sent as frames of at most `frame`
  // bytes, each filled by `fill` (offset in the message, the frame's bytes),
  // so a large message is never held whole here either.
  boost::asio::awaitable<bool> send_binary_stream(
      std::uint64_t size, std::size_t frame,
      std::function<void(std::uint64_t, std::span<char>)> fill);
  boost::asio::awaitable<void> ping();
  // Closes with a WebSocket close message.
  boost::asio::awaitable<void> close();
  // Drops the TCP connection without any close message.
  void drop();
  // From the first message of this type on, nothing more is read: a close
  // from the agent is never answered. Set before that message can arrive.
  void stop_reading_after(std::string type);
  // Waits for the `index`-th message of this connection (0-based) whose
  // JSON "type" is `type` (or any type when empty); none after the time or
  // when the link ended.
  boost::asio::awaitable<std::optional<HubRecord>> wait_for(
      std::string type, std::chrono::milliseconds limit = std::chrono::seconds(5),
      std::size_t index = 0);
  // Waits until the agent's side ended the link (or the time is up).
  boost::asio::awaitable<bool> wait_closed(
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d);

  std::vector<HubRecord> records() const;

  struct Impl;
  std::shared_ptr<Impl> impl;
};

class FakeHub {
 public:
  // Starts listening on 127.0.0.1 with a port chosen by the system; every
  // accepted link runs `script` (the next one from `scripts` while any is
  // left, then the last one again). Without `client_certs` (the pairing
  // path) a client without a certificate is served too.
  FakeHub(const TestPki& pki, std::vector<HubScript> scripts, bool client_certs = true);
  // Links whose path starts with `prefix` run `script` instead, and do not
  // take a turn of the ordered scripts.
  void serve_path(std::string prefix, HubScript script);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string address() const;  // "127.0.0.1:port"
  unsigned short port() const { return port_; }

  // Connections accepted so far (including those whose handshake failed).
  std::size_t accepted() const;
  // Waits (blocking the test thread) until `n` scripts have finished.
  bool wait_scripts_done(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Copies of the finished or running connections, in order of acceptance.
  std::vector<std::shared_ptr<Connection>> connections() const;
  std::vector<std::chrono::steady_clock::time_point> accept_times() const;

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  HubScript script_for(const std::string& path);

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::vector<HubScript> scripts_;
  std::vector<std::pair<std::string, HubScript>> path_scripts_;
  std::size_t next_script_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t accepted_ = 0;
  std::size_t done_ = 0;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::chrono::steady_clock::time_point> accept_times_;
  std::thread thread_;
};

// The JSON "type" of an agent message ("" when unreadable).
std::string message_type(const std::string& json);

}  // namespace ostrel::testing
