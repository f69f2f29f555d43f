#pragma once
// Finding the lab's hubs on the LAN: a search of a few seconds with the mDNS
// browser, the hubs it heard, their addresses ranked, and a TCP probe of
// which address answers.

#include "hub/mdns_browser.hpp"
#include "system/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

inline constexpr std::chrono::milliseconds PROBE_LIMIT{2000};

struct DiscoveredHub {
  std::string name;  // hub_display_name of the instance name, as announced
  std::string lab;
  std::string ca;  // lower case
  std::optional<std::uint16_t> v;
  std::vector<boost::asio::ip::tcp::endpoint> addrs;  // by address_rank
};

// The announced TXT values: keys without regard to case, the first of a key
// counts; a key without value or with a value that is not UTF-8 is "".
struct HubTxt {
  std::optional<std::string> lab;
  std::optional<std::string> ca;
  std::optional<std::string> v;
};
HubTxt read_hub_txt(const std::vector<std::string>& strings);
// An optional "+", then only digits, at most 65535.
std::optional<std::uint16_t> parse_hub_version(std::string_view text);

// The instance name less the service type and trailing dots, "\." and "\\"
// unescaped.
std::string hub_display_name(std::string_view full_name);

// 0 private IPv4, 1 other IPv4, 2 IPv6, 3 IPv4 loopback and link-local.
int address_rank(const boost::asio::ip::address& address);
bool contains_address(const boost::asio::ip::tcp::endpoint& address,
                      const std::vector<boost::asio::ip::tcp::endpoint>& list);
// "192.168.1.10:7401", "[fe80::1]:7401".
std::string address_text(const boost::asio::ip::tcp::endpoint& address);

// Folds one resolved service into the hubs found so far (by full name).
struct HubsSeen {
  std::vector<std::pair<std::string, DiscoveredHub>> by_full_name;
  void add(const ServiceEvent& resolved);
  // Hubs with an address, sorted by name byte by byte (stable).
  std::vector<DiscoveredHub> take();
};

// Searches for `duration`; the hubs sorted by name, or the browser's error.
boost::asio::awaitable<Result<std::vector<DiscoveredHub>>> discover_hubs(
    std::chrono::milliseconds duration, MdnsOptions options = {});

// The address when a TCP connection to it succeeds within the limit.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::endpoint>> probe_address(
    boost::asio::ip::tcp::endpoint address, std::chrono::milliseconds limit = PROBE_LIMIT);
// All addresses probed at once; the first in the hub's order that answered.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::endpoint>> probe_hubs(
    const DiscoveredHub& hub, std::chrono::milliseconds limit = PROBE_LIMIT);

// "  {name}  {first address}" per hub, names cleaned for the terminal.
std::vector<std::string> hub_choices(const std::vector<DiscoveredHub>& hubs);

// The hubs the run loop may try: version 1 and a non-empty `ca` that is a
// prefix of this lab's CA fingerprint, in the given order.
std::vector<DiscoveredHub> hubs_of_lab(std::vector<DiscoveredHub> hubs,
                                       std::string_view fingerprint);

// The run loop's search: this lab's hubs, probed one after another, at most
// one answering address each. A search that cannot start is logged and
// finds nothing.
struct LabSearch {
  std::chrono::milliseconds duration{3000};
  std::chrono::milliseconds probe{PROBE_LIMIT};
  MdnsOptions mdns;
};
boost::asio::awaitable<std::vector<std::string>> discover_lab_hubs(std::string fingerprint,
                                                                   LabSearch search = {});

// The find subcommand's lines after its search line.
std::string find_report(const std::vector<DiscoveredHub>& hubs);

// The find subcommand: prints the search line, searches, prints the hubs.
boost::asio::awaitable<Result<void>> find_command(
    std::function<void(const std::string&)> print,
    std::chrono::milliseconds duration = std::chrono::milliseconds(4000), MdnsOptions options = {});

}  // namespace ostrel
