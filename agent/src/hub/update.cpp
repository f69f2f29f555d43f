#include "hub/update.hpp"

#include "system/text_lines.hpp"

#include "common/log.hpp"
#include "common/process.hpp"
#include "protocol/helpers.hpp"
#include "protocol/utf8.hpp"

#include <sodium.h>

#include <fmt/core.h>

#include <charconv>

#ifndef OSTREL_RELEASE_KEY
#define OSTREL_RELEASE_KEY ""
#endif

namespace ostrel {
namespace {

namespace proto = lab::proto;
namespace asio = boost::asio;

constexpr std::string_view kTarget = "ostrel::update";
constexpr std::size_t kMaxSafeName = 128;
constexpr std::string_view kPackageEnd = ".pkg.tar.zst";
// Bytes kept of each of systemd-run's outputs for the log: its reasons are a line or two.
constexpr std::size_t kMaxSystemdRunSays = 4096;

// Strict standard Base64: padding required, no white space inside, and the
// unused bits of the last group zero (the canonical form).
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// A decimal number with one optional leading "+"; none when empty, not a
// number or too large.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

// The number formed by a piece's leading digits; 0 without one or on overflow.
std::uint64_t leading_number(std::string_view piece) {
  std::size_t n = 0;
  while (n < piece.size() && piece[n] >= '0' && piece[n] <= '9') ++n;
  return read_u64(piece.substr(0, n)).value_or(0);
}

}  // namespace

std::string_view release_key() { return OSTREL_RELEASE_KEY; }

std::string UpdateError::text() const {
  switch (kind) {
    case Kind::NotSigned: return "the update is not signed by a Pelgra release key";
    case Kind::Manifest: return fmt::format("the update's manifest is not valid: {}", reason);
    case Kind::Mismatch: return "the package file does not match its signed manifest";
  }
  return {};
}

UpdateError manifest_error(std::string reason) {
  return UpdateError{UpdateError::Kind::Manifest, std::move(reason)};
}

ParsedVersion parse_version(std::string_view text) {
  ParsedVersion v;
  std::string_view rest = text;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    v.epoch = read_u64(text.substr(0, colon)).value_or(0);
    rest = text.substr(colon + 1);
  }
  std::string_view version = rest;
  std::string_view release = "0";
  if (auto dash = rest.rfind('-'); dash != std::string_view::npos) {
    release = rest.substr(dash + 1);
    version = rest.substr(0, dash);
  }
  v.release = read_u64(release.substr(0, release.find('.'))).value_or(0);
  std::size_t start = 0;
  for (;;) {
    auto cut = version.find_first_of("._+", start);
    v.segments.push_back(leading_number(version.substr(start, cut - start)));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return v;
}

bool compare_versions(std::string_view a_text, std::string_view b_text) {
  const ParsedVersion a = parse_version(a_text);
  const ParsedVersion b = parse_version(b_text);
  if (a.epoch != b.epoch) return a.epoch > b.epoch;
  const std::size_t n = std::max(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.segments.size() ? a.segments[i] : 0;
    const std::uint64_t y = i < b.segments.size() ? b.segments[i] : 0;
    if (x != y) return x > y;
  }
  return a.release > b.release;
}

bool is_safe_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxSafeName || text.front() == '.') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool signature_verifies(std::string_view manifest, std::string_view signature,
                        const std::string& release, const std::vector<std::string>& keys) {
  if (sodium_init() < 0) return false;
  auto sig = decode_base64(proto::trim_unicode_ws(signature));
  if (!sig || sig->size() != crypto_sign_BYTES) return false;
  auto verifies = [&](const std::string& key_text) {
    auto key = decode_base64(proto::trim_unicode_ws(key_text));
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                       reinterpret_cast<const unsigned char*>(manifest.data()),
                                       manifest.size(),
                                       reinterpret_cast<const unsigned char*>(key->data())) == 0;
  };
  if (verifies(release)) return true;
  for (const auto& key : keys) {
    if (verifies(key)) return true;
  }
  return false;
}

lab::Result<void, std::string> check_update(const proto::action::Update& update,
                                            const UpdateSettings* settings, const HubReach* hub,
                                            const asio::any_io_executor& ex) {
  using Refusal = lab::Result<void, std::string>;
  auto refuse = [](std::string text) -> Refusal { return lab::fail(std::move(text)); };
  if (!settings || !hub) return refuse("this PC does not take updates from the hub");
  if (!signature_verifies(update.manifest, update.signature, settings->release_key,
                          settings->update_keys)) {
    return refuse(UpdateError{UpdateError::Kind::NotSigned, {}}.text());
  }
  auto read = proto::decode_manifest(update.manifest);
  if (!read) return refuse(manifest_error(read.error()).text());
  const proto::Manifest& m = *read;
  if (m.name != AGENT_PACKAGE)
    return refuse(manifest_error("not the pelgra-ostrel package").text());
  if (!is_safe_name(m.file) || !m.file.ends_with(kPackageEnd)) {
    return refuse(manifest_error("file name").text());
  }
  if (!is_safe_name(m.version) || !is_safe_name(m.arch)) {
    return refuse(manifest_error("version or architecture").text());
  }
  if (m.size < 1 || m.size > MAX_MANIFEST_SIZE) return refuse(manifest_error("size").text());
  if (m.sha256.size() != 64 || !is_lower_hex(m.sha256)) {
    return refuse(manifest_error("checksum").text());
  }
  if (m.arch != settings->arch) {
    return refuse(fmt::format("the update is for {} PCs; this one is {}", m.arch, settings->arch));
  }
  if (!compare_versions(m.version, settings->installed_version)) {
    return refuse(fmt::format("this PC already has {} (the update is {})",
                              settings->installed_version, m.version));
  }
  if (m.size > MAX_DOWNLOAD_BYTES) return refuse("the update is larger than a PC downloads");
  // Two downloads would rewrite the same folder under each other: a second
  // update is refused until the first one's task has ended.
  if (settings->busy && settings->busy->exchange(true)) {
    return refuse("an update is already being downloaded on this PC");
  }

  lab::log::info("ostrel", {{"version", m.version}},
                 "update accepted; downloading it from the hub");
  spawn_task(ex, download_update(m, *settings, hub->address, hub->tls));
  return {};
}

lab::Result<void, std::string> launch_update_unit(const std::filesystem::path& package,
                                                  const UpdatePrograms& programs) {
  for (const auto* program : {&programs.pacman, &programs.systemd_run}) {
    std::error_code ec;
    if (!std::filesystem::exists(*program, ec)) {
      return lab::fail(fmt::format("updates need {} (Pelgra OS)", program->string()));
    }
  }
  const std::string unit = fmt::format("pelgra-lab-update-{}", proto::now_ms());
  lab::process::Command cmd;
  cmd.program = programs.systemd_run.string();
  cmd.args = {"--unit",
              unit,
              "--collect",
              "--quiet",
              "--description",
              "Pelgra Lab update",
              programs.pacman.string(),
              "-U",
              "--noconfirm",
              package.string()};
  cmd.output_limit = kMaxSystemdRunSays;
  auto out = lab::process::run(cmd);
  if (!out) return lab::fail(fmt::format("could not start the update: {}", out.error().message));
  if (!out->success()) {
    // systemd's own reason is what tells the admin why; it goes to the log on one line.
    std::string error = fmt::format("systemd-run exited with {}", lab::process::exit_text(*out));
    const char* separator = ": ";
    for (const std::string_view said : {std::string_view(out->err), std::string_view(out->out)}) {
      const std::string_view text = proto::trim_unicode_ws(said);
      if (text.empty()) continue;
      error += separator + proto::clean_for_log(text);
      separator = "; ";
    }
    return lab::fail(error);
  }
  lab::log::info(kTarget, {{"unit", unit}}, "update installing (journalctl -u {})", unit);
  return {};
}

std::optional<std::string> installed_version(const std::filesystem::path& pacman) {
  auto out = lab::process::run({pacman.string(), {"-Q", AGENT_PACKAGE}, std::nullopt});
  if (!out || !out->success()) return std::nullopt;
  const auto words = split_words(out->out);
  if (words.size() >= 2) return std::string(words[1]);
  return std::nullopt;
}

UpdateStarter make_update_starter(UpdateSettings settings, const asio::any_io_executor& ex) {
  return [settings = std::move(settings), ex](const proto::action::Update& update,
                                              const HubReach& hub) {
    return check_update(update, &settings, &hub, ex);
  };
}

}  // namespace ostrel
