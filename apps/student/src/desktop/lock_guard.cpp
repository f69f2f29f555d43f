#include "desktop/lock_guard.hpp"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "bus/dbus.hpp"
#include "bus/kwin_interfaces.hpp"
#include "common/log.hpp"
#include "desktop/kwin_scripts.hpp"
#include "desktop/kwin_service.hpp"
#include "windows/lock_watch.hpp"
#include "windows/windows.hpp"

namespace pupilo {

namespace {

class DbusLockGuardKwin final : public LockGuardKwin {
 public:
  DbusLockGuardKwin(dbus::Connection connection, std::filesystem::path path, std::string script)
      : connection_(std::move(connection)), path_(std::move(path)), script_(std::move(script)) {}

  // The file may have been removed from the runtime folder since the last load.
  lab::Result<void, std::string> load() override {
    if (auto written = write_runtime_file(path_, script_); !written) return written;
    return kwin_load_script(connection_, path_, LOCK_GUARD_PLUGIN);
  }
  void unload() override { kwin_unload_script(connection_, LOCK_GUARD_PLUGIN); }
  lab::Result<bool, std::string> is_loaded() override {
    return kwin_scripting_call(connection_, kwin::IS_SCRIPT_LOADED, LOCK_GUARD_PLUGIN);
  }

  // The bus drops a connection for good (too much queued, a restart of the
  // bus): the guard then opens a new one, or it would never reach KWin again.
  bool connected() const { return connection_.connected(); }
  lab::Result<void> reopen() {
    auto opened = dbus::Connection::open_session(dbus::Use::Calls);
    if (!opened) return lab::fail(std::move(opened).error());
    connection_ = std::move(*opened);
    return {};
  }

 private:
  dbus::Connection connection_;
  std::filesystem::path path_;
  std::string script_;
};

void load(LockGuardState& guard, LockGuardKwin& kwin) {
  auto loaded = kwin.load();
  if (loaded) {
    guard.on = true;
    guard.last_load_failed = false;
    lab::log::info(KWIN_TARGET, "KWin: lock guard on");
    return;
  }
  if (!guard.last_load_failed)
    lab::log::warn(KWIN_TARGET, "KWin: lock guard not loaded: {}", loaded.error());
  guard.last_load_failed = true;
}

}  // namespace

void lock_guard_tick(LockGuardState& guard, bool wanted, LockGuardKwin& kwin) {
  if (wanted && !guard.on) {
    load(guard, kwin);
  } else if (wanted) {
    auto loaded = kwin.is_loaded();
    if (loaded && !*loaded) {
      lab::log::warn(KWIN_TARGET, "{}: the KWin lock guard was removed; loading it again",
                     LOCK_SCREEN_LEFT);
      load(guard, kwin);
    }
  } else if (guard.on) {
    kwin.unload();
    lab::log::info(KWIN_TARGET, "KWin: lock guard off");
    guard.on = false;
  }
}

void run_lock_guard(const AppState& state, const LockGuardSettings& settings) {
  auto fail = [](const std::string& why) {
    lab::log::warn(KWIN_TARGET, "KWin: no lock guard (the lock screen relies on itself): {}", why);
  };
  auto path = runtime_file_path(LOCK_GUARD_SCRIPT_FILE);
  if (!path) return fail(path.error());
  std::string script = lock_guard_script(::getpid());
  if (auto written = write_runtime_file(*path, script); !written) return fail(written.error());
  // Only calls: what other programs send to this connection is dropped.
  auto connection = dbus::Connection::open_session(dbus::Use::Calls);
  if (!connection) return fail(connection.error());

  DbusLockGuardKwin kwin(std::move(*connection), std::move(*path), std::move(script));
  // A guard an earlier run left in KWin goes first.
  kwin.unload();
  LockGuardState guard;
  bool lost = false;
  while (settings.running()) {
    std::this_thread::sleep_for(settings.every);
    if (!kwin.connected()) {
      // Tried again every tick until it works; logged once per loss.
      auto reopened = kwin.reopen();
      if (!lost) {
        lab::log::warn(
            KWIN_TARGET, "KWin: the lock guard lost its session-bus connection; {}",
            reopened ? std::string("a new one is open") : "trying again: " + reopened.error());
      } else if (reopened) {
        lab::log::info(KWIN_TARGET, "KWin: the lock guard has a new session-bus connection");
      }
      lost = !reopened;
      if (!reopened) continue;
    }
    const SessionView view = view_snapshot(state);
    lock_guard_tick(guard, lock_wanted(view.status.locked, view.status.presenting), kwin);
  }
}

}  // namespace pupilo
