#include "commands/web_rules.hpp"

#include "system/privileges.hpp"
#include "system/text_files.hpp"

#include "common/log.hpp"
#include "common/process.hpp"
#include "protocol/utf8.hpp"
#include "protocol/web.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel {

namespace ip = boost::asio::ip;
using Outcome = lab::Result<void, std::string>;

namespace {

constexpr const char* kTarget = "ostrel::web";

struct Net4 {
  std::array<unsigned char, 4> address;
  unsigned prefix;
};
constexpr std::array<Net4, 5> kLocalNetworks{{
    {{10, 0, 0, 0}, 8},
    {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16},
    {{172, 16, 0, 0}, 12},
    {{192, 168, 0, 0}, 16},
}};

std::string_view trim_ascii_ws(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

bool blank(std::string_view line) { return trim_ascii_ws(line).empty(); }

Outcome write_all(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lab::fail(std::system_category().message(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Outcome errno_failure() { return lab::fail(std::system_category().message(errno)); }

// The whole text over the file itself, for a file that cannot be renamed over.
Outcome rewrite_in_place(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_failure();
  Outcome written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = errno_failure();
  if (::close(fd) != 0 && written) written = errno_failure();
  return written;
}

// The hosts file as UTF-8 text (bad bytes replaced); the system's text when
// it cannot be read.
lab::Result<std::string, std::string> read_hosts(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return lab::fail(bytes.error().text);
  return lab::proto::utf8_sanitize(*bytes);
}

}  // namespace

std::string internet_off_text(const std::optional<ip::address>& hub) {
  std::vector<std::string> nets;
  nets.reserve(kLocalNetworks.size());
  for (const auto& net : kLocalNetworks) {
    nets.push_back(fmt::format("{}.{}.{}.{}/{}", net.address[0], net.address[1], net.address[2],
                               net.address[3], net.prefix));
  }
  std::string hub_line;
  if (hub) {
    const ip::address address = plain_address(*hub);
    hub_line = fmt::format("    {} daddr {} accept\n", address.is_v4() ? "ip" : "ip6",
                           address.to_string());
  }
  return fmt::format(
      "table inet pelgra_lab\n"
      "delete table inet pelgra_lab\n"
      "table inet pelgra_lab {{\n"
      "  chain output {{\n"
      "    type filter hook output priority filter; policy accept;\n"
      "    oifname \"lo\" accept\n"
      "    ip daddr {{ {}, 224.0.0.0/4, 255.255.255.255 }} accept\n"
      "{}"
      "    ip6 daddr {{ ::1, fc00::/7, fe80::/10, ff00::/8 }} accept\n"
      "    reject\n"
      "  }}\n"
      "}}\n",
      fmt::join(nets, ", "), hub_line);
}

std::string internet_on_text() {
  return "table inet pelgra_lab\n"
         "delete table inet pelgra_lab\n";
}

Outcome require_root(const WebSystem& system) {
  if (!running_as_root(system.proc_status)) return lab::fail(std::string(NOT_ROOT_TEXT));
  return {};
}

Outcome run_nft(const WebSystem& system, const std::string& ruleset) {
  lab::process::Command command{system.nft, {"-f", "-"}, ruleset, system.program_limit};
  auto ran = lab::process::run(command);
  if (!ran) {
    const auto& e = ran.error();
    switch (e.kind) {
      case lab::process::ErrorKind::NotFound:
      case lab::process::ErrorKind::CannotStart:
        return lab::fail(fmt::format("could not run nft (is nftables installed?): {}", e.message));
      case lab::process::ErrorKind::Io:
        return lab::fail(fmt::format("could not talk to nft: {}", e.message));
      case lab::process::ErrorKind::TimedOut: return lab::fail(e.message);
    }
  }
  if (!ran->success()) {
    return lab::fail(fmt::format("nftables refused: {}", trim_ascii_ws(ran->err)));
  }
  return {};
}

Outcome internet_off_ruleset(const WebSystem& system, const std::optional<ip::address>& hub) {
  return run_nft(system, internet_off_text(hub));
}

Outcome internet_on_ruleset(const WebSystem& system) { return run_nft(system, internet_on_text()); }

void flush_dns_cache(const WebSystem& system) {
  lab::process::Command command{
      system.resolvectl, {"flush-caches"}, std::nullopt, system.program_limit};
  (void)lab::process::run(command);
}

std::string rewrite_hosts_block(std::string_view text, std::span<const std::string> sites) {
  const std::string nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }

  // A start marker with no end marker after it is only a stray line: the
  // lines after it belong to someone else and stay.
  auto is_marker = [](std::string_view line, std::string_view marker) {
    return lab::proto::trim_unicode_ws(line) == marker;
  };
  std::size_t last_end = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (is_marker(lines[i], HOSTS_END_MARKER)) {
      last_end = i;
      break;
    }
  }
  std::vector<std::string_view> kept;
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (inside) {
      if (is_marker(line, HOSTS_END_MARKER)) inside = false;
    } else if (is_marker(line, HOSTS_START_MARKER)) {
      inside = last_end != lines.size() && i < last_end;
    } else {
      kept.push_back(line);
    }
  }
  if (text.find(HOSTS_START_MARKER) != std::string_view::npos) {
    while (!kept.empty() && blank(kept.back())) kept.pop_back();
  }

  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += nl;
    out += kept[i];
  }
  if (!out.empty()) out += nl;
  if (sites.empty()) return out;
  if (!out.empty()) out += nl;
  out += HOSTS_START_MARKER;
  out += nl;
  for (const auto& site : sites) {
    for (const std::string& name : {site, "www." + site, "m." + site}) {
      out += fmt::format("0.0.0.0 {}{}:: {}{}", name, nl, name, nl);
    }
  }
  out += HOSTS_END_MARKER;
  out += nl;
  return out;
}

Outcome replace_hosts_file(const std::filesystem::path& path, std::string_view text) {
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  // A name of its own each time: /etc is shared, and two writers with one
  // temporary name would truncate and rename away each other's file.
  std::string temp = path.string() + ".ostreld-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    // A read-only or full folder may still let the file itself be written.
    if (errno == EROFS || errno == EACCES || errno == ENOSPC) return rewrite_in_place(path, text);
    return errno_failure();
  }
  Outcome written = write_all(fd, text);
  if (written && ::fchmod(fd, existed ? old.st_mode & 07777 : 0644) != 0) {
    written = errno_failure();
  }
  if (written && existed && ::fchown(fd, old.st_uid, old.st_gid) != 0) written = errno_failure();
  if (written && ::fsync(fd) != 0) written = errno_failure();
  if (::close(fd) != 0 && written) written = errno_failure();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    // A mount point cannot be replaced; its content can.
    if (err == EBUSY || err == EXDEV) return rewrite_in_place(path, text);
    return lab::fail(std::system_category().message(err));
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

ip::address plain_address(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) {
    // nft refuses "fe80::1%eth0" and with it the whole rule set.
    return ip::address_v6(address.to_v6().to_bytes());
  }
  return address;
}

void follow_hub_address(PcControl& control, std::optional<ip::address> address) {
  if (!address) return;
  const ip::address fresh = plain_address(*address);
  if (control.hub_address && *control.hub_address == fresh) return;
  control.hub_address = fresh;
  if (!control.internet_off || !control.web) return;
  if (auto loaded = control.web->let_hub_through(control.hub_address); !loaded) {
    lab::log::warn(kTarget, "could not let the new hub address through: {}", loaded.error());
  }
}

void clear_old_rules(const WebSystem& system) {
  if (auto removed = internet_on_ruleset(system); !removed) {
    lab::log::warn(kTarget, "could not remove an old internet rule: {}", removed.error());
  }
  auto text = read_hosts(system.hosts);
  if (!text) return;
  const std::string cleaned = rewrite_hosts_block(*text, {});
  if (cleaned == *text) return;
  if (auto written = replace_hosts_file(system.hosts, cleaned); !written) {
    lab::log::warn(kTarget, "could not unblock old websites: {}", written.error());
    return;
  }
  lab::log::info(kTarget, "websites blocked by an earlier lesson unblocked");
  flush_dns_cache(system);
}

Outcome SystemWebRules::set_internet(PcControl& control, bool on) {
  if (auto root = require_root(system_); !root) return root;
  auto loaded =
      on ? internet_on_ruleset(system_) : internet_off_ruleset(system_, control.hub_address);
  if (!loaded) return loaded;
  lab::log::info(kTarget, {{"on", on}}, "internet");
  return {};
}

Outcome SystemWebRules::block_sites(PcControl&, const std::vector<std::string>& sites) {
  if (auto root = require_root(system_); !root) return root;
  if (auto checked = lab::proto::normalize_sites(sites); !checked) return checked;
  auto text = read_hosts(system_.hosts);
  if (!text)
    return lab::fail(fmt::format("cannot read {}: {}", system_.hosts.string(), text.error()));
  const std::string updated = rewrite_hosts_block(*text, sites);
  if (updated != *text) {
    if (auto written = replace_hosts_file(system_.hosts, updated); !written) {
      return lab::fail(
          fmt::format("cannot change {}: {}", system_.hosts.string(), written.error()));
    }
    flush_dns_cache(system_);
  }
  lab::log::info(kTarget, {{"sites", sites}}, "websites blocked");
  return {};
}

Outcome SystemWebRules::let_hub_through(const std::optional<ip::address>& hub) {
  return internet_off_ruleset(system_, hub);
}

}  // namespace ostrel
