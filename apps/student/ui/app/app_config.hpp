#pragma once
// The student app's compiled-in configuration: who the app is, the security policy its
// page runs under, its icons, and which of the shell's own commands a page may call from
// which window. Nothing here is read from a file or changed at run time.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.hpp"
#include "ui/app/web_assets.hpp"

namespace pupilo {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Reads "MAJOR.MINOR.PATCH[-pre][+build]" with no leading zeros.
lab::Result<SemVer> parse_semver(std::string_view text);

// Default window icon: straight-alpha RGBA rows from the top, decoded from icons/32x32.png
// when the program was built.
struct RawIcon {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const std::uint8_t> rgba;
};
const RawIcon& default_window_icon();

// The shell's built-in commands, all named with a leading "__" so that they can never
// clash with the app's own commands.
namespace builtin {
inline constexpr std::string_view listen = "__listen";
inline constexpr std::string_view unlisten = "__unlisten";
inline constexpr std::string_view app_name = "__app_name";
inline constexpr std::string_view app_version = "__app_version";
inline constexpr std::string_view app_identifier = "__app_identifier";
}  // namespace builtin

bool is_builtin_command(std::string_view name);

// Which built-in commands a page may call, and from which windows. The app's own
// commands are not in it: every window of a local page may call them.
struct PermissionTable {
  bool local_pages_only = true;
  std::vector<std::string> window_globs;
  std::vector<std::string> granted;
};

// "*" matches any run of characters (also none); everything else matches itself.
bool glob_matches(std::string_view glob, std::string_view label);

// Ok, or the refusal text the page receives.
lab::Result<void> check_call(const PermissionTable& table, std::string_view command,
                             std::string_view window_label, bool page_is_local);

// The label may subscribe to the app's events (its label is one of the table's windows).
bool window_may_subscribe(const PermissionTable& table, std::string_view window_label);

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;  // relative to this configuration's folder
  std::string dev_url;
  std::string security_policy;
  std::vector<std::string> icons;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string short_name;
  std::string description;
  std::string authors;
};

// Everything the shell needs, built once at start-up and then only read.
struct AppContext {
  AppConfig config;
  PackageInfo package;
  const RawIcon* default_icon = nullptr;
  const WebAssets* assets = nullptr;
  PermissionTable permissions;
};

AppConfig app_config();
lab::Result<AppContext> build_context(const WebAssets& assets);

// The policy sent with an HTML document: the stored one plus a script-src that allows
// the app's origin and the listed script hashes.
std::string document_policy(std::string_view stored_policy, std::span<const PolicyHash> hashes);

}  // namespace pupilo
