#pragma once
// The lab credentials a paired PC keeps in its state directory: the lab's CA
// certificate, this PC's certificate and its private key, as PEM texts.

#include "protocol/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr const char* LAB_CA_FILE = "lab-ca.crt";
inline constexpr const char* AGENT_CERT_FILE = "agent.crt";
inline constexpr const char* AGENT_KEY_FILE = "agent.key";
inline constexpr const char* LAST_HUB_FILE = "last-hub";

struct LabCredentials {
  std::string ca;    // lab-ca.crt
  std::string cert;  // agent.crt
  std::string key;   // agent.key
  bool operator==(const LabCredentials&) const = default;
};

// The error of the credential files, the TLS set-up and the pairing.
struct PairingError {
  enum class Kind { WrongCode, Pake, Cert, Tls, Pem, Io };
  Kind kind;
  std::string detail;  // the payload; empty for WrongCode

  static PairingError wrong_code() { return {Kind::WrongCode, {}}; }
  static PairingError pake(std::string t) { return {Kind::Pake, std::move(t)}; }
  static PairingError cert(std::string t) { return {Kind::Cert, std::move(t)}; }
  static PairingError tls(std::string t) { return {Kind::Tls, std::move(t)}; }
  static PairingError pem(std::string t) { return {Kind::Pem, std::move(t)}; }
  static PairingError io(std::string t) { return {Kind::Io, std::move(t)}; }

  // "pairing code did not match", "pairing failed: {}", "certificate error: {}",
  // "TLS setup error: {}", "{}", "file error: {}".
  std::string text() const;
  // The variant's name with its payload: Io("No such file or directory").
  std::string debug_text() const;
};

// None when any of the three files is missing (not paired). Io with the first
// read error in file order when one exists but cannot be read.
lab::Result<std::optional<LabCredentials>, PairingError> read_credentials(
    const std::filesystem::path& state_dir);

// Writes the three files all together or not at all (see write_files_atomically):
// the folder becomes 0700 and each file 0600.
lab::Result<void, PairingError> write_credentials(const std::filesystem::path& state_dir,
                                                  const LabCredentials& credentials);

// Deletes the three files; a missing one counts as deleted.
lab::Result<void, PairingError> remove_credentials(const std::filesystem::path& state_dir);

// The unpair subcommand: forgets the lab and the last hub, keeps the device id.
// Returns the text for standard output.
lab::Result<std::string, PairingError> unpair(const std::filesystem::path& state_dir);

}  // namespace ostrel
