#include "system/host_facts.hpp"

#include "system/text_files.hpp"

#include "common/build_info.hpp"
#include "common/log.hpp"
#include "protocol/helpers.hpp"
#include "protocol/utf8.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <vector>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_DMI_CHARS = 64;

constexpr std::array<std::string_view, 23> DMI_PLACEHOLDERS{
    "to be filled by o.e.m.",
    "to be filled by oem",
    "default string",
    "system manufacturer",
    "system product name",
    "system serial number",
    "system version",
    "chassis manufacturer",
    "chassis serial number",
    "base board serial number",
    "not specified",
    "not applicable",
    "not available",
    "none",
    "n/a",
    "na",
    "oem",
    "o.e.m.",
    "unknown",
    "invalid",
    "123456789",
    "0123456789",
    "1234567890",
};

// Code points of well-formed UTF-8.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Lower case by Unicode's simple mapping, from the C.UTF-8 locale's tables;
// plain ASCII when that locale is missing.
char32_t to_lower(char32_t c) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (c < 0x80 || utf8 == static_cast<locale_t>(0)) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  }
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// A file's text when it can be read and is UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto r = read_text_file(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::string> dmi_value(const fs::path& dir, const char* first, const char* second) {
  if (auto t = read_text(dir / first)) {
    if (auto v = clean_dmi_value(*t)) return v;
  }
  if (auto t = read_text(dir / second)) return clean_dmi_value(*t);
  return std::nullopt;
}

// The rest of the first line starting with `key`, double quotes removed.
std::optional<std::string> release_value(const std::optional<std::string>& text,
                                         std::string_view key) {
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::string v = line.substr(key.size());
    std::erase(v, '"');
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::optional<std::string> lossy_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return lab::proto::utf8_sanitize(ss.str());
}

}  // namespace

std::optional<NetworkCard> primary_network_card(const fs::path& root) {
  struct Candidate {
    NetworkCard card;
    bool wired;
  };
  std::vector<Candidate> found;
  std::error_code ec;
  fs::directory_iterator it(root / "sys/class/net", ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::string name = lab::proto::utf8_sanitize(entry.filename().native());
    if (name == "lo") continue;
    struct stat st {};
    if (::stat((entry / "device").c_str(), &st) != 0) continue;  // virtual: no hardware behind it
    auto address = read_text(entry / "address");
    if (!address) continue;
    const std::string mac(lab::proto::trim_unicode_ws(*address));
    if (mac.empty() || mac == "00:00:00:00:00:00") continue;
    const bool wired = name.starts_with("en") || (name.size() > 2 && name.starts_with("eth"));
    found.push_back({{std::move(name), mac}, wired});
  }
  if (found.empty()) return std::nullopt;
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.wired != b.wired) return a.wired;
    return a.card.name < b.card.name;  // std::string compares bytes as unsigned char
  });
  return found.front().card;
}

std::optional<std::string> clean_dmi_value(std::string_view text) {
  const std::string valid = lab::proto::utf8_sanitize(text);
  std::string kept;
  for (char32_t c : code_points(valid)) {
    if (!is_control(c)) append_utf8(kept, c);
  }
  const std::string cut(
      lab::proto::utf8_truncate_chars(lab::proto::trim_unicode_ws(kept), MAX_DMI_CHARS));
  if (cut.empty()) return std::nullopt;

  std::vector<char32_t> lower = code_points(cut);
  for (char32_t& c : lower) c = to_lower(c);
  std::string lower_text;
  for (char32_t c : lower) append_utf8(lower_text, c);
  if (std::find(DMI_PLACEHOLDERS.begin(), DMI_PLACEHOLDERS.end(), lower_text) !=
      DMI_PLACEHOLDERS.end()) {
    return std::nullopt;
  }
  if (lower.size() >= 2 &&
      std::all_of(lower.begin(), lower.end(), [&](char32_t c) { return c == lower.front(); })) {
    return std::nullopt;
  }
  return cut;
}

std::optional<lab::proto::HardwareInfo> dmi_identity(const fs::path& root) {
  const fs::path dir = root / "sys/class/dmi/id";
  const auto maker = clean_dmi_value(dmi_value(dir, "sys_vendor", "board_vendor").value_or(""));
  const auto model = clean_dmi_value(dmi_value(dir, "product_name", "board_name").value_or(""));
  auto serial = dmi_value(dir, "product_serial", "board_serial");
  if (serial) serial = clean_dmi_value(*serial);
  if (!maker && !model) return std::nullopt;
  return lab::proto::HardwareInfo{maker.value_or(""), model.value_or(""), serial};
}

std::string os_description(const fs::path& root) {
  const auto os_release = lossy_text(root / "etc/os-release");
  const auto lsb_release = lossy_text(root / "etc/lsb-release");
  auto name = release_value(os_release, "NAME=");
  if (!name) name = release_value(lsb_release, "DISTRIB_ID=");
  auto version = release_value(os_release, "VERSION_ID=");
  if (!version) version = release_value(lsb_release, "DISTRIB_RELEASE=");
  if (name && version) return "Linux (" + *name + " " + *version + ")";
  if (name) return "Linux (" + *name + ")";
  if (version) return "Linux (unknown " + *version + ")";
  return "Linux";
}

std::string hostname_text(std::string_view raw) {
  raw = raw.substr(0, raw.find('\0'));
  if (!lab::proto::utf8_valid(raw)) return "unknown";
  return std::string(raw);
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return hostname_text(std::string_view(buf, sizeof buf));
}

std::optional<fs::path> student_app_binary(const fs::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::nullopt;
  return program;
}

std::string_view agent_arch() { return "x86_64"; }

lab::proto::DeviceInfo describe_device(const std::string& device_id,
                                       const std::optional<std::string>& installed_version,
                                       const fs::path& root) {
  lab::log::debug("ostreld", "looking up this PC's network card and hardware");
  lab::proto::DeviceInfo d;
  if (auto card = primary_network_card(root)) d.mac = card->mac;
  d.id = device_id;
  d.hostname = host_name();
  d.os = os_description(root);
  d.agent_version = installed_version.value_or(lab::lab_version());
  d.hardware = dmi_identity(root);
  const std::string hardware =
      d.hardware ? lab::proto::join_parts(d.hardware->maker, d.hardware->model) : "none";
  lab::log::info("ostreld",
                 {{"hostname", d.hostname},
                  {"os", d.os},
                  {"hardware", hardware},
                  {"mac", d.mac.value_or("none")}},
                 "this PC");
  return d;
}

}  // namespace ostrel
