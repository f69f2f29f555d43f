#include "system/credentials.hpp"

#include "system/text_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 3> FILES{LAB_CA_FILE, AGENT_CERT_FILE, AGENT_KEY_FILE};

PairingError io_error(int code) { return PairingError::io(std::system_category().message(code)); }

}  // namespace

std::string PairingError::text() const {
  switch (kind) {
    case Kind::WrongCode: return "pairing code did not match";
    case Kind::Pake: return "pairing failed: " + detail;
    case Kind::Cert: return "certificate error: " + detail;
    case Kind::Tls: return "TLS setup error: " + detail;
    case Kind::Pem: return detail;
    case Kind::Io: return "file error: " + detail;
  }
  return detail;
}

std::string PairingError::debug_text() const {
  static constexpr std::array<std::string_view, 6> names{"WrongCode", "Pake", "Cert",
                                                         "Tls",       "Pem",  "Io"};
  const auto name = names[static_cast<std::size_t>(kind)];
  if (kind == Kind::WrongCode) return std::string(name);
  std::string quoted = "\"";
  for (char c : detail) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("{}({}\")", name, quoted);
}

lab::Result<std::optional<LabCredentials>, PairingError> read_credentials(
    const fs::path& state_dir) {
  for (const char* name : FILES) {
    struct stat st {};
    if (::stat((state_dir / name).c_str(), &st) != 0) return std::optional<LabCredentials>();
  }
  // All three are read before any result is looked at, so the error is the
  // first in file order whatever fails later.
  std::array<lab::Result<std::string, FileError>, 3> texts{read_text_file(state_dir / FILES[0]),
                                                           read_text_file(state_dir / FILES[1]),
                                                           read_text_file(state_dir / FILES[2])};
  for (auto& t : texts) {
    if (!t) return lab::fail(PairingError::io(t.error().text));
  }
  return std::optional<LabCredentials>(
      LabCredentials{std::move(*texts[0]), std::move(*texts[1]), std::move(*texts[2])});
}

lab::Result<void, PairingError> write_credentials(const fs::path& state_dir,
                                                  const LabCredentials& credentials) {
  if (auto made = create_private_dirs(state_dir); !made) {
    return lab::fail(PairingError::io(made.error().text));
  }
  if (::chmod(state_dir.c_str(), 0700) != 0) return lab::fail(io_error(errno));
  const std::array<FileText, 3> files{
      {{FILES[0], credentials.ca}, {FILES[1], credentials.cert}, {FILES[2], credentials.key}}};
  if (auto w = write_files_atomically(state_dir, files, 0600); !w) {
    return lab::fail(PairingError::io(w.error().text));
  }
  return {};
}

lab::Result<void, PairingError> remove_credentials(const fs::path& state_dir) {
  for (const char* name : FILES) {
    if (::unlink((state_dir / name).c_str()) != 0 && errno != ENOENT) {
      return lab::fail(io_error(errno));
    }
  }
  return {};
}

lab::Result<std::string, PairingError> unpair(const fs::path& state_dir) {
  if (auto r = remove_credentials(state_dir); !r) return lab::fail(r.error());
  ::unlink((state_dir / LAST_HUB_FILE).c_str());  // nothing to forget is fine too
  return std::string("This PC has forgotten its lab. Pair it again with: ostreld pair <code>\n");
}

}  // namespace ostrel
