#include "desktop/tray_host_check.hpp"

#include "bus/dbus.hpp"

namespace pupilo {

lab::Result<void> tray_host_present(std::chrono::milliseconds timeout) {
  auto bus = dbus::Connection::open_session(dbus::Use::Calls);
  if (!bus) return lab::fail("no session bus: " + bus.error());
  auto get = dbus::Message::method_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                        "org.freedesktop.DBus.Properties", "Get");
  get.append(dbus::Arg(std::string("org.kde.StatusNotifierWatcher")));
  get.append(dbus::Arg(std::string("IsStatusNotifierHostRegistered")));
  auto reply = bus->call(get, timeout);
  if (!reply) return lab::fail("no tray host on the session bus: " + reply.error());
  auto args = reply->args();
  if (args.empty() || !std::holds_alternative<bool>(args[0]) || !std::get<bool>(args[0])) {
    return lab::fail(std::string("no tray host on the session bus"));
  }
  return {};
}

}  // namespace pupilo
