#include "hub/discovery.hpp"

#include "apps/session_connection.hpp"

#include "common/log.hpp"
#include "protocol/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace ostrel {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

std::string addresses_text(const std::vector<tcp::endpoint>& addrs) {
  std::vector<std::string> parts;
  parts.reserve(addrs.size());
  for (const auto& a : addrs) parts.push_back(address_text(a));
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

HubTxt read_hub_txt(const std::vector<std::string>& strings) {
  HubTxt out;
  for (const auto& s : strings) {
    const auto eq = s.find('=');
    const auto key = ascii_lower(std::string_view(s).substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : s.substr(eq + 1);
    if (!lab::proto::utf8_valid(value)) value.clear();
    std::optional<std::string>* slot = key == "lab"  ? &out.lab
                                       : key == "ca" ? &out.ca
                                       : key == "v"  ? &out.v
                                                     : nullptr;
    if (slot && !*slot) *slot = std::move(value);
  }
  return out;
}

std::optional<std::uint16_t> parse_hub_version(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string hub_display_name(std::string_view full_name) {
  const std::string_view type = HUB_SERVICE_TYPE;
  std::string name(full_name.ends_with(type) ? full_name.substr(0, full_name.size() - type.size())
                                             : full_name);
  while (!name.empty() && name.back() == '.') name.pop_back();
  replace_all(name, "\\.", ".");
  replace_all(name, "\\\\", "\\");
  return name;
}

int address_rank(const asio::ip::address& address) {
  if (address.is_v6()) return 2;
  const auto b = address.to_v4().to_bytes();
  if (b[0] == 127 || (b[0] == 169 && b[1] == 254)) return 3;
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return 0;
  return 1;
}

bool contains_address(const tcp::endpoint& address, const std::vector<tcp::endpoint>& list) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

std::string address_text(const tcp::endpoint& address) {
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_v6().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

void HubsSeen::add(const ServiceEvent& resolved) {
  auto it = std::find_if(by_full_name.begin(), by_full_name.end(),
                         [&](const auto& e) { return e.first == resolved.full_name; });
  if (it == by_full_name.end()) {
    const auto txt = read_hub_txt(resolved.txt);
    DiscoveredHub hub;
    hub.name = hub_display_name(resolved.full_name);
    hub.lab = txt.lab.value_or("");
    hub.ca = ascii_lower(txt.ca.value_or(""));
    if (txt.v) hub.v = parse_hub_version(*txt.v);
    by_full_name.emplace_back(resolved.full_name, std::move(hub));
    it = std::prev(by_full_name.end());
  }
  auto& hub = it->second;
  for (const auto& ip : resolved.addresses) {
    // IPv6 addresses carry no scope id.
    tcp::endpoint address(
        ip.is_v6() ? asio::ip::address(asio::ip::address_v6(ip.to_v6().to_bytes())) : ip,
        resolved.port);
    if (!contains_address(address, hub.addrs)) hub.addrs.push_back(address);
  }
  std::stable_sort(hub.addrs.begin(), hub.addrs.end(), [](const auto& a, const auto& b) {
    return address_rank(a.address()) < address_rank(b.address());
  });
  lab::log::debug(
      "ostrel::discover",
      {{"hub", lab::proto::clean_for_log(hub.name)}, {"addrs", addresses_text(hub.addrs)}},
      "hub found on the LAN");
}

std::vector<DiscoveredHub> HubsSeen::take() {
  std::vector<DiscoveredHub> out;
  for (auto& [full, hub] : by_full_name) {
    if (!hub.addrs.empty()) out.push_back(std::move(hub));
  }
  by_full_name.clear();
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

asio::awaitable<Result<std::vector<DiscoveredHub>>> discover_hubs(
    std::chrono::milliseconds duration, MdnsOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  auto browser = start_mdns(ex, std::move(options));
  if (!browser) co_return lab::fail(std::move(browser).error());
  auto events = browse_hubs(**browser);
  if (!events) co_return lab::fail(std::move(events).error());
  HubsSeen seen;
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  for (;;) {
    auto next = co_await (events->pop() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (next.index() == 1) break;
    auto& event = std::get<0>(next);
    if (!event) break;
    if (event->kind == ServiceEvent::Kind::Resolved) seen.add(*event);
  }
  stop_browse(**browser);
  stop_mdns(**browser);
  browser->reset();  // waits for the browser's thread: none runs between searches
  co_return seen.take();
}

asio::awaitable<std::optional<tcp::endpoint>> probe_address(tcp::endpoint address,
                                                            std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex);
  timer.expires_after(limit);
  auto done = co_await (socket.async_connect(address, asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() != 0 || std::get<0>(std::get<0>(done))) co_return std::nullopt;
  boost::system::error_code ec;
  socket.close(ec);
  co_return address;
}

asio::awaitable<std::optional<tcp::endpoint>> probe_hubs(const DiscoveredHub& hub,
                                                         std::chrono::milliseconds limit) {
  if (hub.addrs.empty()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, probe_address(hub.addrs.front(), limit), asio::deferred));
  std::vector<Op> probes;
  probes.reserve(hub.addrs.size());
  for (const auto& a : hub.addrs)
    probes.push_back(asio::co_spawn(ex, probe_address(a, limit), asio::deferred));
  auto [order, errors, answers] =
      co_await asio::experimental::make_parallel_group(std::move(probes))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!errors[i] && answers[i]) co_return answers[i];
  }
  co_return std::nullopt;
}

std::vector<std::string> hub_choices(const std::vector<DiscoveredHub>& hubs) {
  std::vector<std::string> out;
  out.reserve(hubs.size());
  for (const auto& hub : hubs) {
    out.push_back(fmt::format("  {}  {}", lab::proto::clean_for_log(hub.name),
                              hub.addrs.empty() ? std::string() : address_text(hub.addrs.front())));
  }
  return out;
}

std::string find_report(const std::vector<DiscoveredHub>& hubs) {
  if (hubs.empty()) return "No lab hub answered on this network.\n";
  std::string out;
  for (const auto& hub : hubs) {
    out += fmt::format("{}  {}{}\n", lab::proto::clean_for_log(hub.name), addresses_text(hub.addrs),
                       hub.v == 1 ? "" : "  (different version)");
  }
  return out;
}

std::vector<DiscoveredHub> hubs_of_lab(std::vector<DiscoveredHub> hubs,
                                       std::string_view fingerprint) {
  std::erase_if(hubs, [&](const DiscoveredHub& hub) {
    return hub.v != 1 || hub.ca.empty() || !fingerprint.starts_with(hub.ca);
  });
  return hubs;
}

asio::awaitable<std::vector<std::string>> discover_lab_hubs(std::string fingerprint,
                                                            LabSearch search) {
  std::vector<std::string> found;
  auto hubs = co_await discover_hubs(search.duration, search.mdns);
  if (!hubs) {
    lab::log::warn("ostrel", "cannot look for the hub on the LAN: {}", error_chain(hubs.error()));
    co_return found;
  }
  for (const auto& hub : hubs_of_lab(std::move(*hubs), fingerprint)) {
    if (auto answered = co_await probe_hubs(hub, search.probe))
      found.push_back(address_text(*answered));
  }
  co_return found;
}

asio::awaitable<Result<void>> find_command(std::function<void(const std::string&)> print,
                                           std::chrono::milliseconds duration,
                                           MdnsOptions options) {
  print("Looking for lab hubs on this network...\n");
  auto hubs = co_await discover_hubs(duration, std::move(options));
  if (!hubs)
    co_return lab::fail(std::move(hubs).error().context("cannot look for hubs on this network"));
  print(find_report(*hubs));
  co_return Result<void>();
}

}  // namespace ostrel
