#pragma once
// An mDNS responder on loopback for the tests and benchmarks: it answers each
// question only with the records asked for, to whoever asked, so a browser
// must send its follow-up queries to resolve a hub.

#include "hub/mdns_packet.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

namespace asio = boost::asio;
using asio::ip::udp;

inline mdns::Name name_of(std::initializer_list<std::string> labels) { return mdns::Name(labels); }
inline const mdns::Name SERVICE = name_of({"_pelgra-lab", "_tcp", "local"});

inline mdns::Name instance(const std::string& label) {
  mdns::Name n{label};
  n.insert(n.end(), SERVICE.begin(), SERVICE.end());
  return n;
}

// The records one hub announces.
inline std::vector<mdns::Record> hub_records(const std::string& label, const std::string& host,
                                             const std::vector<std::string>& v4,
                                             std::vector<std::string> txt,
                                             std::uint16_t port = 7401, std::uint32_t ttl = 120) {
  std::vector<mdns::Record> out;
  const auto inst = instance(label);
  const auto target = name_of({host, "local"});
  out.push_back({SERVICE, mdns::TYPE_PTR, ttl, inst, 0, {}, {}});
  out.push_back({inst, mdns::TYPE_SRV, ttl, target, port, {}, {}});
  out.push_back({inst, mdns::TYPE_TXT, ttl, {}, 0, std::move(txt), {}});
  for (const auto& a : v4) {
    auto bytes = asio::ip::make_address_v4(a).to_bytes();
    out.push_back({target, mdns::TYPE_A, ttl, {}, 0, {}, std::string(bytes.begin(), bytes.end())});
  }
  return out;
}

// Answers each question from its records, one record set per question, to
// the asker; records() can change while it runs.
class Responder {
 public:
  Responder() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    boost::system::error_code ec;
    socket_.shutdown(udp::socket::shutdown_both, ec);
    io_.stop();
    socket_.close(ec);
    thread_.join();
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  void set(std::vector<mdns::Record> records) {
    std::lock_guard lock(mutex_);
    records_ = std::move(records);
  }
  // Sends records unasked to the last asker.
  void announce(const std::vector<mdns::Record>& records) {
    std::lock_guard lock(mutex_);
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(mdns::response_packet(records)), asker_, 0, ec);
  }
  void send_raw(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(bytes), asker_, 0, ec);
  }
  std::size_t queries() const { return queries_; }
  // When the first answer went out, if one did.
  std::optional<std::chrono::steady_clock::time_point> first_answer() const {
    std::lock_guard lock(mutex_);
    return first_answer_;
  }

 private:
  void serve() {
    std::array<char, 9000> buf;
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const auto n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      // Questions are read by hand: the reader only gives answers.
      std::string_view p(buf.data(), n);
      if (p.size() < 12) continue;
      const int count = (static_cast<unsigned char>(p[4]) << 8) | static_cast<unsigned char>(p[5]);
      std::size_t at = 12;
      std::vector<std::pair<std::string, int>> asked;
      for (int i = 0; i < count && at < p.size(); ++i) {
        mdns::Name name;
        std::size_t walk = at;
        bool jumped = false;
        while (walk < p.size() && p[walk] != 0) {
          const auto len = static_cast<unsigned char>(p[walk]);
          if ((len & 0xC0) == 0xC0) {
            if (!jumped) at = walk + 2;
            jumped = true;
            walk = ((len & 0x3F) << 8) | static_cast<unsigned char>(p[walk + 1]);
            continue;
          }
          name.emplace_back(p.substr(walk + 1, len));
          walk += 1 + len;
        }
        if (!jumped) at = walk + 1;
        const int type =
            (static_cast<unsigned char>(p[at]) << 8) | static_cast<unsigned char>(p[at + 1]);
        at += 4;
        asked.emplace_back(mdns::name_key(name), type);
      }
      std::lock_guard lock(mutex_);
      ++queries_;
      asker_ = from;
      std::vector<mdns::Record> answer;
      for (const auto& r : records_) {
        for (const auto& [key, type] : asked) {
          const bool same_type =
              type == r.type || (type == mdns::TYPE_A && r.type == mdns::TYPE_AAAA);
          if (key == mdns::name_key(r.name) && same_type) answer.push_back(r);
        }
      }
      if (answer.empty()) continue;
      if (!first_answer_) first_answer_ = std::chrono::steady_clock::now();
      socket_.send_to(asio::buffer(mdns::response_packet(answer)), from, 0, ec);
    }
  }

  asio::io_context io_;
  udp::socket socket_;
  mutable std::mutex mutex_;
  std::vector<mdns::Record> records_;
  std::optional<std::chrono::steady_clock::time_point> first_answer_;
  udp::endpoint asker_;
  std::atomic<std::size_t> queries_{0};
  std::thread thread_;
};

}  // namespace ostrel::testing
