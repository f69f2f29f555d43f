#pragma once
// The user's private runtime folder (XDG_RUNTIME_DIR): where the app keeps the
// files that other programs of the session read (KWin's scripts, screen
// pictures, tray pictures), so no other user can plant or swap them.

#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/result.hpp"

namespace pupilo {

inline constexpr std::string_view NO_RUNTIME_FOLDER = "no private runtime folder (XDG_RUNTIME_DIR)";

// The folder named by XDG_RUNTIME_DIR when it is an absolute path to a folder
// of this user that neither its group nor others may write to; otherwise
// NO_RUNTIME_FOLDER.
lab::Result<std::filesystem::path, std::string> private_runtime_folder();

}  // namespace pupilo
