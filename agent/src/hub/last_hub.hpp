#pragma once
// The last hub address whose session reached welcome, kept in the state
// directory so the next start tries it first.

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel {

// The address in `last-hub`, trimmed, only when it is an IP socket address.
std::optional<std::string> last_hub(const std::filesystem::path& state_dir);

// Writes the address; a failure is only logged.
void remember_hub(const std::filesystem::path& state_dir, const std::string& address);

}  // namespace ostrel
