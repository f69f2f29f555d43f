#pragma once
// Runs one piece of start-up work on a thread of its own with a given stack size, and waits.

#include <cstddef>
#include <functional>
#include <string>

#include "protocol/result.hpp"

namespace pupilo::shell {

// Fails only when the thread cannot be created (the system's text).
lab::Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace pupilo::shell
