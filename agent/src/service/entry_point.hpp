#pragma once
// ostreld from the process entry to the exit status: the command line, the
// logging and crash handler, the "agent" thread, the runtime and the main task.

#include "service/cli.hpp"
#include "service/settings.hpp"
#include "system/error.hpp"
#include "system/runtime.hpp"

#include "protocol/agent_messages.hpp"

#include <boost/asio/awaitable.hpp>

namespace ostrel {

// The whole program; returns the exit status (0, 1 after "Error: ...", 2 for usage).
int agent_main(int argc, char** argv);

// Body of the "agent" thread: the runtime and the main task on it.
Result<void> agent_thread(Args args);

// Builds the runtime, runs async_main on the calling thread to its end and
// shuts the runtime down.
Result<void> start_runtime(Args args);

// The main task: resolves the settings, describes the PC and runs the
// subcommand or the service.
boost::asio::awaitable<Result<void>> async_main(Args args, Runtime& runtime);

// The service, started without a subcommand, from the resolved settings.
boost::asio::awaitable<Result<void>> run_service(const Settings& settings,
                                                 const lab::proto::DeviceInfo& device,
                                                 Runtime& runtime);

}  // namespace ostrel
