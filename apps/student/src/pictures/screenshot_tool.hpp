#pragma once
// One screen picture from a screenshot program that writes a PNG file.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "pictures/capture_method.hpp"
#include "pictures/picture_encode.hpp"
#include "protocol/result.hpp"

namespace pupilo {

inline constexpr std::chrono::milliseconds TOOL_TIME_LIMIT{std::chrono::seconds(8)};

// The program and its arguments for a tool method, writing to `path`.
std::vector<std::string> tool_command(CaptureMethod method, const std::string& path);

// "exit status: 1", or "signal: 9 (SIGKILL)".
std::string exit_text(int exit_code, int signal);

// Runs the tool into "pupilo-screen-{pid}.png" of a new private folder made in
// `folder`, and decodes what it wrote. The folder is gone and the program ended
// (killed past `time_limit`) on every way out.
lab::Result<Picture> tool_capture(CaptureMethod method, const std::filesystem::path& folder,
                                  std::chrono::milliseconds time_limit = TOOL_TIME_LIMIT);

}  // namespace pupilo
