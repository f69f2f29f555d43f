#include "shell/toolkit_bus.hpp"

#include <gio/gio.h>
#include <cstdlib>

#include <fmt/core.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace pupilo::shell {

namespace {

// What the opening thread hands back; shared, since a late thread may outlive the wait.
struct Opening {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  GDBusConnection* bus = nullptr;
  std::string error;
  GCancellable* cancel = g_cancellable_new();
  ~Opening() { g_object_unref(cancel); }
};

// Time for GLib to give up after its cancellable fired.
constexpr std::chrono::seconds kCancelGrace{1};

}  // namespace

lab::Result<void> open_toolkit_session_bus(std::chrono::milliseconds limit) {
  auto opening = std::make_shared<Opening>();
  try {
    std::thread([opening] {
      GError* error = nullptr;
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, opening->cancel, &error);
      std::lock_guard lock(opening->mutex);
      opening->bus = bus;
      if (bus == nullptr) opening->error = error != nullptr ? error->message : "no session bus";
      g_clear_error(&error);
      opening->done = true;
      opening->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return lab::fail(std::string("no thread to open the session bus: ") + e.what());
  }
  std::unique_lock lock(opening->mutex);
  const bool in_time = opening->done_cv.wait_for(lock, limit, [&] { return opening->done; });
  if (!in_time) {
    // Connecting and authenticating both give up when cancelled.
    g_cancellable_cancel(opening->cancel);
    opening->done_cv.wait_for(lock, kCancelGrace, [&] { return opening->done; });
  }
  if (opening->bus != nullptr) {
    // Kept for good: GTK and WebKit find it open. A bus that goes away later
    // does not end the app (GLib's shared connection would).
    g_dbus_connection_set_exit_on_close(opening->bus, FALSE);
    return {};
  }
  if (!in_time)
    return lab::fail(fmt::format("the session bus did not answer within {} ms", limit.count()));
  return lab::fail(opening->error);
}

void keep_toolkit_off_session_bus() {
  // No transport of that name exists: libdbus and GLib both refuse it at once.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

}  // namespace pupilo::shell
