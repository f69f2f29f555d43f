#pragma once
// The session bus as the toolkit uses it. at-spi (as GTK starts), GTK (its
// file-transfer portal, at the first web view) and WebKit (the accessibility
// bus, at the first page) open it with blocking calls on the main thread and
// no time limit, so a bus that takes the connection and never answers would
// stop the app before its first window. The app opens GLib's shared
// connection itself, within a time limit, before GTK starts; the toolkit then
// shares it, or goes on without the bus.

#include <chrono>

#include "protocol/result.hpp"

namespace pupilo::shell {

// Opens GLib's shared session-bus connection within `limit` and keeps it for
// the process's life (the process does not end when the bus goes). The error
// is GLib's text or the time limit's.
lab::Result<void> open_toolkit_session_bus(std::chrono::milliseconds limit);

// After a failed open: DBUS_SESSION_BUS_ADDRESS names an address that fails at
// once, so the toolkit's libraries go on without the bus. Changes the
// environment: only before GTK starts, while nothing else reads it.
void keep_toolkit_off_session_bus();

}  // namespace pupilo::shell
