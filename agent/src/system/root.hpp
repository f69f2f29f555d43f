#pragma once
// Whether this process acts as root.

#include <filesystem>
#include <string_view>

namespace ostrel {

// True only when the "Uid:" line of a /proc status text gives 0 as the
// effective user id (its second number).
bool effective_uid_is_root(std::string_view status_text);

// effective_uid_is_root of /proc/self/status; false when it cannot be read.
bool running_as_root(const std::filesystem::path& status = "/proc/self/status");

}  // namespace ostrel
