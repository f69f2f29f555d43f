#pragma once
// Whether the desktop shows tray icons: a StatusNotifier watcher on the
// session bus with a host registered. The indicator library loads without
// one, and its icon is then shown nowhere.

#include <chrono>

#include "protocol/result.hpp"

namespace pupilo {

lab::Result<void> tray_host_present(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace pupilo
