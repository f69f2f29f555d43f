#pragma once
// This PC's device id: made once and kept in the state directory.

#include "system/error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel {

inline constexpr const char* DEVICE_ID_FILE = "device-id";

// A new id: a version 4 UUID as 32 lower-case hexadecimal digits.
std::string new_device_id();

// `given` when there is one (not checked here); else the id stored in
// `state_dir`; else a new id, written there (mode 0600) for the next start.
// A stored id that is not valid is replaced.
Result<std::string> load_or_create_device_id(const std::optional<std::string>& given,
                                             const std::filesystem::path& state_dir);

}  // namespace ostrel
