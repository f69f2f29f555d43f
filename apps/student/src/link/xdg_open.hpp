#pragma once
// Hands a file, folder or website to the desktop's default program.

#include <string>

#include "protocol/result.hpp"

namespace pupilo {

inline constexpr const char* XDG_OPEN = "xdg-open";

// Starts xdg-open (looked up along PATH) with `target` as its one argument
// and the null device as its standard streams, and returns at once; a small
// thread reaps it. The error is the system's text of why it did not start.
lab::Result<void, std::string> spawn_xdg_open(const std::string& target);

}  // namespace pupilo
