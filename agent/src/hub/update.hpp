#pragma once
// Self-update: the signed manifest's checks, the package's download from the
// hub on /update/{sha256}, and its installation by pacman in a transient
// systemd unit. Only the acceptance reaches the hub; everything after it
// shows in the log.

#include "commands/commands.hpp"
#include "hub/hub_connect.hpp"
#include "hub/tls_identity.hpp"
#include "system/runtime.hpp"

#include "protocol/hub_messages.hpp"
#include "protocol/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

inline constexpr const char* AGENT_PACKAGE = "pelgra-ostrel";
inline constexpr const char* PACMAN_PROGRAM = "/usr/bin/pacman";
inline constexpr const char* SYSTEMD_RUN_PROGRAM = "/usr/bin/systemd-run";
inline constexpr std::uint64_t MAX_MANIFEST_SIZE = 536'870'912;
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 67'108'864;
inline constexpr std::chrono::seconds DOWNLOAD_LIMIT{120};

// The release's public key, Base64 of 32 bytes; set when the agent is built.
std::string_view release_key();

// The two programs an update runs, by absolute path: a root service never
// looks them up on PATH. Tests point them at fakes.
struct UpdatePrograms {
  std::filesystem::path pacman = PACMAN_PROGRAM;
  std::filesystem::path systemd_run = SYSTEMD_RUN_PROGRAM;
};

// Takes a downloaded package's path; success or why it was not installed.
using Installer = std::function<lab::Result<void, std::string>(const std::filesystem::path&)>;

struct UpdateSettings {
  std::vector<std::string> update_keys;
  std::filesystem::path folder;  // state_dir/update
  std::string installed_version;
  std::string arch;
  Installer installer;
  std::string release_key{ostrel::release_key()};
  std::chrono::milliseconds download_limit{DOWNLOAD_LIMIT};
  // Checking, storing and installing the package run here; none: in the task.
  BlockingPool* pool = nullptr;
  // Held from an update's acceptance until its download task ends, so a
  // second update never rewrites the folder while the first is in it.
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
};

// The refusals that concern the update's authenticity and integrity.
struct UpdateError {
  enum class Kind { NotSigned, Manifest, Mismatch };
  Kind kind;
  std::string reason;  // Manifest only
  std::string text() const;
};
UpdateError manifest_error(std::string reason);

struct ParsedVersion {
  std::uint64_t epoch = 0;
  std::vector<std::uint64_t> segments;
  std::uint64_t release = 0;
  bool operator==(const ParsedVersion&) const = default;
};

// "[epoch:]version[-release]"; every piece that is not a number counts as 0.
ParsedVersion parse_version(std::string_view text);
// Whether `a` is newer than `b`.
bool compare_versions(std::string_view a, std::string_view b);

// 1 to 128 of [A-Za-z0-9._+-], not starting with ".".
bool is_safe_name(std::string_view text);
// Only 0-9 and a-f.
bool is_lower_hex(std::string_view text);

// The signature check alone: true when one of the keys (the release key
// first) verifies `signature` over exactly `manifest`.
bool signature_verifies(std::string_view manifest, std::string_view signature,
                        const std::string& release_key, const std::vector<std::string>& keys);

// Checks an update and, when every check passes, spawns its download on `ex`.
// A refusal is the text for the teacher.
lab::Result<void, std::string> check_update(const lab::proto::action::Update& update,
                                            const UpdateSettings* settings, const HubReach* hub,
                                            const boost::asio::any_io_executor& ex);

// The download task: fetch, verify, store, install; reports through the log.
boost::asio::awaitable<void> download_update(lab::proto::Manifest manifest, UpdateSettings settings,
                                             std::string hub_address, TlsConfig tls);

// Starts `pacman -U` on the package in a transient unit through systemd-run.
lab::Result<void, std::string> launch_update_unit(const std::filesystem::path& package,
                                                  const UpdatePrograms& programs = {});

// The installed agent package's version (`pacman -Q pelgra-ostrel`), or none.
std::optional<std::string> installed_version(const std::filesystem::path& pacman = PACMAN_PROGRAM);

// The starter the executor calls, bound to the settings and the runtime.
UpdateStarter make_update_starter(UpdateSettings settings, const boost::asio::any_io_executor& ex);

}  // namespace ostrel
