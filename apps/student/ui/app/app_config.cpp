#include "ui/app/app_config.hpp"

#include <algorithm>
#include <charconv>

namespace pupilo {

namespace {

constexpr std::string_view kVersion = "0.1.10";

// The shell answers the page's calls through its own message channel; the address below
// is the command origin the policy names for it.
constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self' ipc: http://lab.localhost";

lab::Result<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return lab::fail(std::string("bad number"));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return lab::fail(std::string("bad number"));
  return v;
}

}  // namespace

lab::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return lab::fail("invalid version " + std::string(text));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre_release.empty()) return lab::fail("invalid version " + std::string(text));
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos))
      return lab::fail("invalid version " + std::string(text));
    auto n = parse_number(core.substr(0, dot));
    if (!n) return lab::fail("invalid version " + std::string(text));
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

bool is_builtin_command(std::string_view name) { return name.starts_with("__"); }

bool glob_matches(std::string_view glob, std::string_view label) {
  // Iterative matcher with one back-tracking point: enough for "*" wildcards.
  std::size_t g = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      mark = l;
    } else if (g < glob.size() && glob[g] == label[l]) {
      ++g;
      ++l;
    } else if (star != std::string_view::npos) {
      g = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

bool window_may_subscribe(const PermissionTable& table, std::string_view window_label) {
  return std::any_of(table.window_globs.begin(), table.window_globs.end(),
                     [&](const std::string& g) { return glob_matches(g, window_label); });
}

lab::Result<void> check_call(const PermissionTable& table, std::string_view command,
                             std::string_view window_label, bool page_is_local) {
  if (table.local_pages_only && !page_is_local) {
    return lab::fail("command " + std::string(command) + " is not allowed for this page");
  }
  if (!is_builtin_command(command)) return {};
  bool granted =
      std::find(table.granted.begin(), table.granted.end(), command) != table.granted.end();
  if (!granted || !window_may_subscribe(table, window_label)) {
    return lab::fail("command " + std::string(command) + " is not allowed for window " +
                     std::string(window_label));
  }
  return {};
}

AppConfig app_config() {
  AppConfig c;
  c.product_name = "Pelgra Lab Student";
  c.main_binary_name = "pupilo";
  c.version = std::string(kVersion);
  c.identifier = "org.pelgra.pupilo";
  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:5175/";
  c.security_policy = std::string(kSecurityPolicy);
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  return c;
}

lab::Result<AppContext> build_context(const WebAssets& assets) {
  AppContext ctx;
  ctx.config = app_config();
  auto version = parse_semver(ctx.config.version);
  if (!version) return lab::fail(std::move(version).error());
  ctx.package.name = ctx.config.product_name;
  ctx.package.version = *version;
  ctx.package.short_name = "pupilo";
  ctx.package.description =
      "Pelgra Lab student app: lock screen, messages, websites and raise hand on each student PC";
  ctx.package.authors = "";
  ctx.default_icon = &default_window_icon();
  ctx.assets = &assets;
  ctx.permissions.local_pages_only = true;
  ctx.permissions.window_globs = {"files", "hand",    "lock-*", "message",
                                  "power", "present", "viewing"};
  // Event subscription and the read-only questions about the app; nothing that changes a
  // window (a page closes its own window through the app's close_window command).
  ctx.permissions.granted = {std::string(builtin::listen), std::string(builtin::unlisten),
                             std::string(builtin::app_name), std::string(builtin::app_version),
                             std::string(builtin::app_identifier)};
  return ctx;
}

std::string document_policy(std::string_view stored_policy, std::span<const PolicyHash> hashes) {
  std::string out(stored_policy);
  out += "; script-src 'self'";
  for (const auto& h : hashes) {
    if (h.kind != PolicyHashKind::Script) continue;
    out += ' ';
    out += h.source;
  }
  return out;
}

}  // namespace pupilo
