#include "service/doctor.hpp"

#include "commands/login_sessions.hpp"
#include "hub/last_hub.hpp"
#include "hub/tls_identity.hpp"
#include "system/credentials.hpp"
#include "system/host_facts.hpp"
#include "system/runtime.hpp"
#include "system/text_files.hpp"
#include "system/text_lines.hpp"

#include "common/build_info.hpp"
#include "common/process.hpp"
#include "protocol/helpers.hpp"
#include "protocol/utf8.hpp"

#include <sys/utsname.h>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) { return lab::proto::trim_unicode_ws(s); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The kernel release, byte by byte: zero bytes skipped, high bytes as Latin-1.
std::string latin1_text(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c == 0) continue;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string short_fingerprint(const std::string& ca_pem) {
  auto der = parse_certificate(ca_pem);
  if (!der) return "unreadable";
  const std::string hex = sha256_hex(*der).substr(0, 32);
  std::vector<std::string> groups;
  for (std::size_t i = 0; i < hex.size(); i += 4) groups.push_back(hex.substr(i, 4));
  return join(groups, " ");
}

std::string cpu_model(const fs::path& root) {
  auto text = read_text_file(root / "proc/cpuinfo");
  if (!text) return "unknown";
  std::optional<std::string> model;
  for_each_line(*text, [&](std::string_view line) {
    if (model || !line.starts_with("model name")) return;
    std::string_view value = line.substr(10);
    while (!value.empty() &&
           (value.front() == ' ' || value.front() == '\t' || value.front() == ':')) {
      value.remove_prefix(1);
    }
    model = std::string(value);
  });
  if (model) return *model;
  return "unknown";
}

bool gst_element_exists(const fs::path& gst_inspect, const std::string& element) {
  auto out = lab::process::run({gst_inspect.string(), {"--exists", element}, std::nullopt});
  return out && out->success();
}

void this_pc(std::string& r, const DoctorSources& src) {
  r += "This PC\n";
  r += check_line("Name", src.host_name);
  std::string os = os_description(src.root);
  if (os.empty()) os = "linux";
  r += check_line("System", fmt::format("{} (kernel {})", os, src.kernel_release.value_or("?")));
  auto hw = dmi_identity(src.root);
  if (!hw) {
    r += check_line("Hardware", "unknown (the firmware does not say)");
  } else {
    std::string text = lab::proto::join_parts(hw->maker, hw->model);
    text += hw->serial ? fmt::format(", serial {}", *hw->serial)
                       : std::string(", no serial number (run doctor with sudo)");
    r += check_line("Hardware", text);
  }
  const auto active = command_output(src.path, "systemctl", {"is-active", "pelgra-ostrel"});
  const auto enabled = command_output(src.path, "systemctl", {"is-enabled", "pelgra-ostrel"});
  r += check_line("Service",
                  fmt::format("{}, {} at boot", active.value_or(""), enabled.value_or("")));
}

void lab_section(std::string& r, const Settings& settings, const DoctorSources& src) {
  r += "\nLab\n";
  auto creds = read_credentials(settings.state_dir);
  if (!creds) {
    r += check_line("Paired",
                    fmt::format("credentials unreadable ({}); pair again", creds.error().text()));
  } else if (const auto& paired = *creds; !paired) {
    r += check_line("Paired", "NO. Run: sudo ostreld pair <code>");
  } else {
    r += check_line("Paired",
                    fmt::format("yes (lab fingerprint {})", short_fingerprint(paired->ca)));
  }
  if (settings.hub) {
    r += check_line("Hub address", fmt::format("{} (set in agent.toml or --hub)", *settings.hub));
  } else {
    r += check_line("Hub address", fmt::format("found on the LAN (last used: {})",
                                               last_hub(settings.state_dir).value_or("none yet")));
  }
  auto found =
      src.browse
          ? src.browse()
          : lab::Result<std::vector<LanHub>, std::string>(lab::fail(std::string("no hub browser")));
  if (!found) {
    r += check_line("Hubs on LAN", fmt::format("cannot look ({})", found.error()));
  } else {
    std::vector<LanHub> hubs;
    for (auto& hub : *found) {
      if (!hub.addresses.empty()) hubs.push_back(std::move(hub));
    }
    std::stable_sort(hubs.begin(), hubs.end(),
                     [](const LanHub& a, const LanHub& b) { return a.name < b.name; });
    if (hubs.empty()) {
      r += check_line("Hubs on LAN",
                      "none answered (is Pelgra Lab open? does the network allow mDNS, UDP 5353?)");
    }
    for (std::size_t i = 0; i < hubs.size(); ++i) {
      r += check_line(i == 0 ? "Hubs on LAN" : "",
                      fmt::format("{}  {}", lab::proto::clean_for_log(hubs[i].name),
                                  join(hubs[i].addresses, ", ")));
    }
  }
  r +=
      check_line("Power actions", settings.enable_power
                                      ? "on (teacher can shut down, restart, log out)"
                                      : "off (enable_power = false in /etc/pelgra-lab/agent.toml)");
}

void protection(std::string& r, const DoctorSources& src) {
  r += "\nProtection\n";
  std::error_code ec;
  const fs::path rule = src.root / fs::path(POLKIT_RULE_FILE).relative_path();
  r += check_line("Stopping the agent",
                  fs::exists(rule, ec) ? "lab admins only (polkit rule; members of wheel)"
                                       : "the polkit rule is missing: reinstall pelgra-ostrel");
  auto groups = read_text_file(src.root / "etc/group");
  const auto admins = group_members(groups ? std::string_view(*groups) : std::string_view());
  r += check_line("Administrators",
                  admins.empty() ? std::string("nobody in wheel or sudo")
                                 : join(admins, ", ") + " (students must not be among them)");
  r +=
      check_line("Internet Off", find_in_path(src.path, "nft") ? "ready (nftables)"
                                                               : "will not work: install nftables");
}

void desktop(std::string& r, const Settings& settings, const DoctorSources& src) {
  r += "\nDesktop\n";
  const auto loginctl = locate_program(src.path, "loginctl");
  const auto sessions =
      loginctl ? list_login_sessions(loginctl->string()) : std::vector<LoginSession>{};
  if (sessions.empty()) {
    r += check_line(
        "Logged in",
        "nobody at the screen (or logind not available). Log in as a student and run again");
  } else {
    const LoginSession& s = sessions.front();
    r += check_line("Logged in", fmt::format("{} (session {}, {}, {}{})", s.user, s.id, s.type,
                                             s.desktop.empty() ? "?" : s.desktop,
                                             s.active ? "" : ", not active"));
    const auto pids = command_output(src.path, "pgrep", {"-u", s.user, "-x", "pupilo"});
    if (pids && !pids->empty()) {
      r += check_line("Student app", fmt::format("running (pid {})", first_line(*pids)));
    } else {
      r += check_line("Student app",
                      "NOT running for this user (it starts at login; log out and in again)");
    }
  }
  std::error_code ec;
  r += check_line("App socket", fmt::format("{} {}", settings.session_socket.string(),
                                            fs::exists(settings.session_socket, ec)
                                                ? "(ready)"
                                                : "(MISSING: is the service running?)"));
  std::vector<std::string> tools;
  for (const char* tool : {"spectacle", "grim", "gnome-screenshot", "import"}) {
    if (find_in_path(src.path, tool)) tools.emplace_back(tool);
  }
  r += check_line(
      "Picture tools",
      tools.empty()
          ? std::string("none found (screen pictures will not work; install spectacle on KDE)")
          : join(tools, ", "));
  const fs::path proc = src.root / "proc";
  r += check_line(
      "PipeWire",
      fmt::format("{}; desktop portal {}", process_running(proc, "pipewire") ? "yes" : "no",
                  process_running(proc, "xdg-desktop-portal") ? "yes" : "no"));
}

void video(std::string& r, const DoctorSources& src) {
  r += "\nVideo (full-screen view, spike S4)\n";
  r += check_line("CPU", fmt::format("{}, {} threads", cpu_model(src.root), src.threads));
  auto gpus = list_gpus(src.root / "sys/class/drm");
  if (!gpus) {
    r += check_line("Graphics", "unknown");
  } else if (gpus->empty()) {
    r += check_line("Graphics", "none found");
  } else {
    std::sort(gpus->begin(), gpus->end());
    gpus->erase(std::unique(gpus->begin(), gpus->end()), gpus->end());
    r += check_line("Graphics", join(*gpus, ", "));
  }
  if (!find_in_path(src.path, "vainfo")) {
    r += check_line("Hardware encode",
                    "unknown (install libva-utils to check: sudo pacman -S libva-utils)");
  } else {
    auto out =
        command_output(src.path, "vainfo", {"--display", "drm", "--device", "/dev/dri/renderD128"});
    if (!out || out->find("VAProfile") == std::string::npos)
      out = command_output(src.path, "vainfo", {});
    r += check_line("Hardware encode", hardware_encode_text(out.value_or("")));
  }
  if (const auto gst = locate_program(src.path, "gst-inspect-1.0"); !gst) {
    r += check_line("GStreamer", "not installed");
  } else {
    std::vector<std::string> found;
    for (const char* element : {"vah264enc", "vaapih264enc", "openh264enc", "x264enc", "vp8enc"}) {
      if (gst_element_exists(*gst, element)) found.emplace_back(element);
    }
    r += check_line("GStreamer", found.empty() ? std::string("no video encoders")
                                               : "encoders: " + join(found, ", "));
  }
}

void network(std::string& r, const DoctorSources& src) {
  r += "\nNetwork\n";
  const auto card = primary_network_card(src.root);
  if (!card) {
    r += check_line("Card", "no wired network card found (Wake-on-LAN will not work)");
    return;
  }
  const auto ip = command_output(src.path, "ip", {"-4", "-brief", "addr", "show", card->name});
  std::string address = "no IPv4 address";
  if (ip) {
    const auto w = split_words(*ip);
    if (w.size() >= 3) address = std::string(w[2]);
  }
  r += check_line("Card", fmt::format("{}  {}  {}", card->name, card->mac, address));
  if (!find_in_path(src.path, "ethtool")) {
    r += check_line("Wake-on-LAN", "unknown (install ethtool to check)");
  } else {
    r +=
        check_line("Wake-on-LAN",
                   wake_on_lan_text(command_output(src.path, "ethtool", {card->name}), card->name));
  }
}

}  // namespace

DoctorSources system_doctor_sources() {
  DoctorSources src;
  if (const char* p = std::getenv("PATH")) src.path = std::string(p);
  src.host_name = host_name();
  struct utsname u {};
  if (::uname(&u) == 0)
    src.kernel_release = latin1_text(std::string_view(u.release, sizeof u.release));
  src.threads = cpu_count();
  return src;
}

std::string check_line(std::string_view label, std::string_view value) {
  if (label.size() >= 16) return fmt::format("  {} {}\n", label, value);
  return fmt::format("  {:<16}{}\n", label, value);
}

std::optional<fs::path> locate_program(const std::optional<std::string>& path,
                                       std::string_view name) {
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  for (;;) {
    const auto cut = rest.find(':');
    const std::string_view part = rest.substr(0, cut);
    const fs::path candidate = part.empty() ? fs::path(name) : fs::path(part) / name;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return part.empty() ? fs::current_path(ec) / name : candidate;
    if (cut == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(cut + 1);
  }
}

bool find_in_path(const std::optional<std::string>& path, std::string_view name) {
  return locate_program(path, name).has_value();
}

std::optional<std::string> command_output(const std::optional<std::string>& path,
                                          const std::string& program,
                                          const std::vector<std::string>& args) {
  const auto located = locate_program(path, program);
  if (!located) return std::nullopt;
  auto out = lab::process::run({located->string(), args, std::nullopt});
  if (!out) return std::nullopt;
  return std::string(trim(out->out));
}

std::optional<std::string> line_value(std::string_view text, std::string_view prefix) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    const std::string_view t = trim(line);
    if (!found && t.starts_with(prefix)) found = std::string(trim(t.substr(prefix.size())));
  });
  return found;
}

bool process_running(const fs::path& proc, std::string_view name) {
  // The kernel keeps only the first 15 bytes of a name in comm.
  constexpr std::size_t kCommChars = 15;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    auto comm = read_file_bytes(it->path() / "comm");
    if (!comm) continue;
    std::string_view c = *comm;
    if (c.ends_with('\n')) c.remove_suffix(1);
    if (c == name) return true;
    if (name.size() <= kCommChars || c != name.substr(0, kCommChars)) continue;
    auto cmdline = read_file_bytes(it->path() / "cmdline");
    if (!cmdline) continue;
    const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    if (fs::path(argv0).filename() == name) return true;
  }
  return false;
}

std::optional<std::string> read_trimmed(const fs::path& dir, std::string_view name) {
  auto text = read_text_file(dir / name);
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

std::optional<std::vector<std::string>> list_gpus(const fs::path& drm) {
  std::error_code ec;
  fs::directory_iterator it(drm, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with("card") || name.size() == 4 ||
        !std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const fs::path device = it->path() / "device";
    const auto vendor = read_trimmed(device, "vendor");
    if (!vendor) continue;
    std::string vendor_name = *vendor;
    if (*vendor == "0x8086")
      vendor_name = "Intel";
    else if (*vendor == "0x1002")
      vendor_name = "AMD";
    else if (*vendor == "0x10de")
      vendor_name = "NVIDIA";
    std::error_code lec;
    const fs::path target = fs::read_symlink(device / "driver", lec);
    const std::string driver = lec ? std::string("no driver") : target.filename().string();
    out.push_back(fmt::format("{} {} ({})", vendor_name,
                              read_trimmed(device, "device").value_or(""), driver));
  }
  return out;
}

std::vector<std::string> group_members(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with("wheel:") && !line.starts_with("sudo:")) return;
    std::string_view members = line.substr(line.rfind(':') + 1);
    for (;;) {
      const auto comma = members.find(',');
      const std::string_view piece = members.substr(0, comma);
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      members.remove_prefix(comma + 1);
    }
  });
  return out;
}

std::string hardware_encode_text(std::string_view output) {
  std::optional<std::string> driver;
  std::vector<std::string> encoders;
  static constexpr std::pair<std::string_view, std::string_view> kProfiles[] = {
      {"VAProfileH264", "H.264"},
      {"VAProfileHEVC", "HEVC"},
      {"VAProfileVP8", "VP8"},
      {"VAProfileVP9", "VP9"},
      {"VAProfileAV1", "AV1"}};
  for_each_line(output, [&](std::string_view line) {
    if (const auto at = line.find("Driver version:"); !driver && at != std::string_view::npos) {
      driver = std::string(trim(line.substr(at + 15)));
    }
    if (line.find("VAEntrypointEncSlice") == std::string_view::npos) return;
    std::string_view t = line;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    for (const auto& [profile, label] : kProfiles) {
      if (!t.starts_with(profile)) continue;
      if (std::find(encoders.begin(), encoders.end(), label) == encoders.end()) {
        encoders.emplace_back(label);
      }
      break;
    }
  });
  if (!driver && output.find("VAProfile") == std::string_view::npos) {
    return "no VA-API driver answered (software encoding only)";
  }
  if (!encoders.empty()) {
    return fmt::format("{} (VA-API; driver: {})", join(encoders, ", "), driver.value_or(""));
  }
  return fmt::format("none (decode only; driver: {})", driver.value_or(""));
}

std::string wake_on_lan_text(const std::optional<std::string>& output, std::string_view card) {
  if (!output) return "unknown (ethtool failed; run doctor with sudo)";
  const auto supported = line_value(*output, "Supports Wake-on:");
  if (!supported) return "unknown (run doctor with sudo)";
  const auto current = line_value(*output, "Wake-on:");
  if (!current || supported->find('g') == std::string::npos) {
    return fmt::format("not supported by this card (Supports Wake-on: {})", *supported);
  }
  if (current->find('g') != std::string::npos) return "ready (magic packet on)";
  return fmt::format(
      "supported but OFF (Wake-on: {}). Turn on: sudo ethtool -s {} wol g, and check \"Wake on LAN\" in the BIOS",
      *current, card);
}

std::string run_doctor(const Settings& settings, const DoctorSources& sources) {
  std::string r = fmt::format("Pelgra Lab: PC check (ostreld {})\n\n", lab::lab_version());
  this_pc(r, sources);
  lab_section(r, settings, sources);
  protection(r, sources);
  desktop(r, settings, sources);
  video(r, sources);
  network(r, sources);
  return r;
}

}  // namespace ostrel
