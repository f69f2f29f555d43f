#pragma once
// Whether this process acts as root.

#include <filesystem>

namespace ostrel {

// True when the "Uid:" line of the status file names 0 as the effective user
// id (its second number). An unreadable file or a short line gives false.
bool running_as_root(const std::filesystem::path& status = "/proc/self/status");

}  // namespace ostrel
