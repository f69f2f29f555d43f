#pragma once
// Internet rules and website blocking: an nftables table whose output chain
// rejects everything but the local networks and the hub, and a marked block
// of /etc/hosts lines pointing blocked names at the unspecified address.
// Both belong to this agent alone and are removed at start and at stop.

#include "commands/commands.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

inline constexpr std::string_view HOSTS_START_MARKER =
    "# Pelgra Lab: websites blocked by the teacher (added and removed by Pelgra Lab)";
inline constexpr std::string_view HOSTS_END_MARKER = "# Pelgra Lab: end";
inline constexpr const char* NOT_ROOT_TEXT =
    "Internet rules work only when Pelgra Lab runs as the PC's service.";

// The programs and files the rules touch; tests point them elsewhere.
struct WebSystem {
  std::string nft = "nft";
  std::string resolvectl = "resolvectl";
  std::filesystem::path hosts = "/etc/hosts";
  std::filesystem::path proc_status = "/proc/self/status";
  std::chrono::milliseconds program_limit{std::chrono::seconds(30)};
};

// The rule set that turns the internet off, letting the hub through when known.
std::string internet_off_text(const std::optional<boost::asio::ip::address>& hub);
// The rule set that removes the table (also when there is none).
std::string internet_on_text();

// The effective user id is 0; otherwise NOT_ROOT_TEXT.
lab::Result<void, std::string> require_root(const WebSystem& system);
// `nft -f -` with the text on standard input.
lab::Result<void, std::string> run_nft(const WebSystem& system, const std::string& ruleset);
lab::Result<void, std::string> internet_off_ruleset(
    const WebSystem& system, const std::optional<boost::asio::ip::address>& hub);
lab::Result<void, std::string> internet_on_ruleset(const WebSystem& system);
// `resolvectl flush-caches`; its outcome does not matter.
void flush_dns_cache(const WebSystem& system);

// The hosts file's text with this agent's block replaced by one for `sites`
// (each as itself, "www." and "m."), or removed when `sites` is empty.
std::string rewrite_hosts_block(std::string_view text, std::span<const std::string> sites);

// Replaces the file's content whole, never leaving it half-written: a
// temporary file beside it, flushed to disk and renamed over it with the old
// file's mode and owner. Where the file is a mount point (a bind mount, a
// container's /etc/hosts) it cannot be renamed over and is rewritten in place.
lab::Result<void, std::string> replace_hosts_file(const std::filesystem::path& path,
                                                  std::string_view text);

// A hub address as the rules see it: an IPv4-mapped IPv6 address is IPv4,
// and an IPv6 address has no scope id (a link-local hub is let through by
// fe80::/10 on every link anyway).
boost::asio::ip::address plain_address(const boost::asio::ip::address& address);

// Keeps the control record's hub address up to date and, while the internet
// is off, lets the new address through. Failures are logged.
void follow_hub_address(PcControl& control, std::optional<boost::asio::ip::address> address);

// Removes the table and the hosts block an earlier run left; failures are logged.
void clear_old_rules(const WebSystem& system);

// The real rules of this PC behind the executor's interface.
class SystemWebRules : public WebRules {
 public:
  explicit SystemWebRules(WebSystem system = {}) : system_(std::move(system)) {}
  lab::Result<void, std::string> set_internet(PcControl& control, bool on) override;
  lab::Result<void, std::string> block_sites(PcControl& control,
                                             const std::vector<std::string>& sites) override;
  lab::Result<void, std::string> let_hub_through(
      const std::optional<boost::asio::ip::address>& hub) override;

 private:
  WebSystem system_;
};

}  // namespace ostrel
