#pragma once
// What the agent tells the hub about this PC: the network card it can be
// woken through, the maker, model and serial from the firmware, the host name
// and the operating system.
//
// Every function that reads the system takes a root folder so tests can run
// it over a fixture tree; "/" is the real system.

#include "protocol/agent_messages.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr const char* STUDENT_APP_PROGRAM = "/usr/bin/pupilo";

struct NetworkCard {
  std::string name;
  std::string mac;
};

// The first real card with an address: wired ones ("en*", "eth*") first,
// then by name, byte by byte. None when there is no such card.
std::optional<NetworkCard> primary_network_card(const std::filesystem::path& root = "/");

// Maker, model and serial from the DMI tables; none when neither maker nor
// model is known.
std::optional<lab::proto::HardwareInfo> dmi_identity(const std::filesystem::path& root = "/");

// A DMI value without control characters, trimmed and cut to 64 characters;
// none when empty, a known placeholder ("To Be Filled By O.E.M.", ...) or one
// character repeated ("0000").
std::optional<std::string> clean_dmi_value(std::string_view text);

// "Linux (<name> <version>)" from os-release, falling back to lsb-release.
std::string os_description(const std::filesystem::path& root = "/");

// The kernel's host name as given (cut at the first zero byte); "unknown"
// when it is not UTF-8.
std::string hostname_text(std::string_view raw);
std::string host_name();

// The student app's program when it exists. `program` is the setting
// (Settings::student_app_program), never the default alone.
std::optional<std::filesystem::path> student_app_binary(const std::filesystem::path& program);

// The architecture this agent was built for.
std::string_view agent_arch();

// This PC's description. `installed_version` is the installed package's
// version when there is one; the agent's own version otherwise.
lab::proto::DeviceInfo describe_device(const std::string& device_id,
                                       const std::optional<std::string>& installed_version,
                                       const std::filesystem::path& root = "/");

}  // namespace ostrel
