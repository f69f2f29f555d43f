#include "service/settings.hpp"

#include "system/device_id.hpp"
#include "system/text_files.hpp"

#include "common/log.hpp"
#include "protocol/helpers.hpp"
#include "protocol/utf8.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/core.h>

#include <vector>

namespace ostrel {
namespace {

// A valid port: digits with an optional leading "+", 0 to 65535.
bool valid_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

// The text in double quotes with quotes, backslashes and control characters
// escaped, so an odd id shows exactly what was given.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::optional<std::filesystem::path> password_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return std::nullopt;
  return std::filesystem::path(pw.pw_dir);
}

}  // namespace

std::string normalize_hub_address(std::string_view address) {
  std::string_view s = lab::proto::trim_unicode_ws(address);
  if (const auto scheme = s.find("://"); scheme != std::string_view::npos) {
    s = s.substr(scheme + 3);
    if (const auto next = s.find("://"); next != std::string_view::npos) s = s.substr(0, next);
  }
  s = s.substr(0, s.find('/'));
  if (const auto colon = s.rfind(':'); colon != std::string_view::npos) {
    const std::string_view host = s.substr(0, colon);
    if (valid_port(s.substr(colon + 1)) &&
        (host.find(':') == std::string_view::npos || host.ends_with(']'))) {
      return std::string(s);
    }
  }
  if (s.empty()) return {};
  if (s.find(':') != std::string_view::npos && !s.starts_with('[')) {
    return fmt::format("[{}]:{}", s, DEFAULT_HUB_PORT);
  }
  return fmt::format("{}:{}", s, DEFAULT_HUB_PORT);
}

Result<std::optional<AgentConfig>> load_config(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) {
    if (text.error().not_found()) return std::optional<AgentConfig>();
    return lab::fail(Error(text.error().text).context("reading " + path.string()));
  }
  auto config = parse_config(*text);
  if (!config) return lab::fail(Error(config.error()).context("reading " + path.string()));
  return std::optional<AgentConfig>(std::move(*config));
}

std::optional<std::filesystem::path> user_data_dir(const EnvLookup& env) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) {
    return std::filesystem::path(*xdg);
  }
  std::optional<std::filesystem::path> home;
  if (auto h = env("HOME"); h && !h->empty()) {
    home = *h;
  } else {
    home = password_home();
  }
  if (!home) return std::nullopt;
  return *home / ".local/share";
}

std::uint64_t resolve_heartbeat(std::optional<std::uint64_t> from_args,
                                std::optional<std::uint64_t> from_file) {
  const std::uint64_t secs = from_args.value_or(from_file.value_or(DEFAULT_HEARTBEAT_SECS));
  return secs == 0 ? 1 : secs;
}

Result<Settings> resolve_settings(const Args& args, const EnvLookup& env) {
  Settings s;
  s.config_path = args.config.value_or(DEFAULT_CONFIG_PATH);
  auto config = load_config(s.config_path);
  if (!config) return lab::fail(std::move(config).error());
  if (auto& file = *config) {
    lab::log::info("ostreld", "using {}", s.config_path.string());
    s.config = std::move(*file);
  }

  if (args.state_dir) {
    s.state_dir = *args.state_dir;
  } else if (s.config.state_dir) {
    s.state_dir = *s.config.state_dir;
  } else if (auto data = user_data_dir(env)) {
    s.state_dir = *data / STATE_FOLDER_NAME;
  } else {
    return lab::fail(Error("no state directory; pass --state-dir"));
  }

  auto id = load_or_create_device_id(args.device_id, s.state_dir);
  if (!id) return lab::fail(std::move(id).error());
  if (!lab::proto::valid_id(*id)) {
    return lab::fail(Error(fmt::format("device id {} is not valid", debug_quoted(*id))));
  }
  s.device_id = std::move(*id);

  if (args.hub) {
    s.hub = normalize_hub_address(*args.hub);
  } else if (s.config.hub) {
    s.hub = normalize_hub_address(*s.config.hub);
  }
  s.enable_power = args.enable_power || s.config.enable_power.value_or(false);
  s.session_socket =
      args.session_socket.value_or(s.config.session_socket.value_or(DEFAULT_SESSION_SOCKET));
  s.heartbeat_secs = resolve_heartbeat(args.heartbeat_secs, s.config.heartbeat_secs);
  if (auto program = env(STUDENT_APP_VARIABLE); program && program->starts_with('/')) {
    s.student_app_program = *program;
  }
  return s;
}

}  // namespace ostrel
