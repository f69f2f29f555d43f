#include "desktop/lock_guard.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "bus/dbus.hpp"
#include "bus/kwin_interfaces.hpp"
#include "common/log.hpp"
#include "core/retry_pause.hpp"
#include "desktop/kwin_scripts.hpp"
#include "desktop/kwin_service.hpp"
#include "windows/lock_watch.hpp"
#include "windows/windows.hpp"

namespace pupilo {

namespace {

// 128 random bits as hex digits, safe inside the script's quotes.
std::string random_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes.size()) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  return fmt::format("{:02x}", fmt::join(bytes, ""));
}

class DbusLockGuardKwin final : public LockGuardKwin {
 public:
  DbusLockGuardKwin(dbus::Connection connection, std::filesystem::path path, LockGuardCheck check,
                    std::chrono::milliseconds report_every)
      : connection_(std::move(connection)),
        path_(std::move(path)),
        check_(std::move(check)),
        report_every_(report_every) {}

  // Each load writes a script with a new value; the file may also have been
  // removed from the runtime folder since the last load.
  lab::Result<void, std::string> load(std::string_view service) override {
    const std::string script =
        lock_guard_script(::getpid(), service, check_.next_token(), report_every_);
    if (auto written = write_runtime_file(path_, script); !written) return written;
    return kwin_load_script(connection_, path_, LOCK_GUARD_PLUGIN);
  }
  void unload() override { kwin_unload_script(connection_, LOCK_GUARD_PLUGIN); }
  lab::Result<bool, std::string> is_loaded() override {
    return kwin_scripting_call(connection_, kwin::IS_SCRIPT_LOADED, LOCK_GUARD_PLUGIN);
  }
  std::optional<bool> runs_ours() override { return check_.confirmed(); }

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
  LockGuardCheck check_;
  std::chrono::milliseconds report_every_;
};

void load(LockGuardState& guard, LockGuardKwin& kwin, std::string_view service) {
  auto loaded = kwin.load(service);
  if (loaded) {
    guard.on = true;
    guard.last_load_failed = false;
    guard.loaded_for = std::string(service);
    lab::log::info(KWIN_TARGET, "KWin: lock guard on");
    return;
  }
  if (!guard.last_load_failed)
    lab::log::warn(KWIN_TARGET, "KWin: lock guard not loaded: {}", loaded.error());
  guard.last_load_failed = true;
}

// A script is loaded under the guard's name: when it does not send back the
// last load's value, another program's script took the name, or ours stopped.
void check_own_script(LockGuardState& guard, LockGuardKwin& kwin, std::string_view service) {
  const auto ours = kwin.runs_ours();
  if (!ours) return;
  if (*ours) {
    guard.not_ours_logged = false;
    return;
  }
  if (!guard.not_ours_logged) {
    lab::log::warn(KWIN_TARGET,
                   "{}: the KWin lock guard did not report back (another script may hold its "
                   "name); loading it again",
                   LOCK_SCREEN_LEFT);
  }
  guard.not_ours_logged = true;
  load(guard, kwin, service);
}

// The guard's connection and script file, ready for its first tick.
lab::Result<DbusLockGuardKwin, std::string> start_guard(AppState& state,
                                                        const LockGuardSettings& settings) {
  auto path = runtime_file_path(LOCK_GUARD_SCRIPT_FILE);
  if (!path) return lab::fail(std::move(path).error());
  const std::string script =
      lock_guard_script(::getpid(), "", random_token(), settings.report_every);
  if (auto written = write_runtime_file(*path, script); !written)
    return lab::fail(std::move(written).error());
  // Only calls: what other programs send to this connection is dropped.
  auto connection = dbus::Connection::open_session(dbus::Use::Calls);
  if (!connection) return lab::fail(std::move(connection).error());
  DbusLockGuardKwin kwin(
      std::move(*connection), std::move(*path),
      LockGuardCheck(state.lock_guard_reports, settings.report_within, settings.now),
      settings.report_every);
  // A guard an earlier run left in KWin goes first.
  kwin.unload();
  return kwin;
}

}  // namespace

LockGuardCheck::LockGuardCheck(LockGuardReports& reports, std::chrono::milliseconds within,
                               std::function<Clock::time_point()> now)
    : reports_(reports), within_(within), now_(std::move(now)) {}

std::string LockGuardCheck::next_token() {
  token_ = random_token();
  issued_ = now_();
  reports_.expect(token_);
  return token_;
}

std::optional<bool> LockGuardCheck::confirmed() const {
  const auto now = now_();
  const auto at = reports_.last(token_);
  const bool back = at && now - *at <= within_;
  if (!back && now - issued_ < within_) return std::nullopt;
  return back;
}

void lock_guard_tick(LockGuardState& guard, bool wanted, std::string_view service,
                     LockGuardKwin& kwin) {
  // Seen up, locked or not: the next time it is down is another outage.
  if (!service.empty()) guard.service_down_logged = false;
  if (!wanted) {
    if (!guard.on) return;
    kwin.unload();
    lab::log::info(KWIN_TARGET, "KWin: lock guard off");
    guard.on = false;
    guard.not_ours_logged = false;
    return;
  }
  if (!guard.on) return load(guard, kwin, service);
  if (service.empty()) {
    // The script cannot report back: checking it would only load it again and again.
    if (!guard.service_down_logged) {
      lab::log::warn(KWIN_TARGET,
                     "KWin: the app's service is down: the lock guard holds the lock windows but "
                     "cannot hand the keyboard back or check its script until the service is back");
    }
    guard.service_down_logged = true;
  } else if (service != guard.loaded_for) {
    // The loaded script calls a connection that is gone, or nobody. A load
    // that keeps failing is tried every tick, but logged once.
    if (service != guard.moved_logged_for) {
      lab::log::info(KWIN_TARGET,
                     "KWin: the app's service has a new connection; loading the lock guard again");
      guard.moved_logged_for = std::string(service);
    }
    return load(guard, kwin, service);
  }
  auto loaded = kwin.is_loaded();
  if (loaded && !*loaded) {
    lab::log::warn(KWIN_TARGET, "{}: the KWin lock guard was removed; loading it again",
                   LOCK_SCREEN_LEFT);
    load(guard, kwin, service);
  } else if (loaded && !service.empty()) {
    check_own_script(guard, kwin, service);
  }
}

void run_lock_guard(AppState& state, const LockGuardSettings& settings) {
  RetryPause pause(settings.first_pause, settings.longest_pause);
  std::optional<DbusLockGuardKwin> kwin;
  std::string start_warned;  // the start failure logged last
  bool lost = false;
  LockGuardState guard;
  while (settings.running()) {
    if (!kwin) {
      auto started = start_guard(state, settings);
      if (!started) {
        if (started.error() != start_warned) {
          lab::log::warn(KWIN_TARGET, "KWin: no lock guard (the lock screen relies on itself): {}",
                         started.error());
          start_warned = started.error();
        }
        sleep_while_running(pause.take(), settings.running);
        continue;
      }
      if (!start_warned.empty()) lab::log::info(KWIN_TARGET, "KWin: the lock guard is ready now");
      start_warned.clear();
      pause.reset();
      kwin.emplace(std::move(*started));
    } else if (!kwin->connected()) {
      auto reopened = kwin->reopen();
      if (!lost) {
        lab::log::warn(
            KWIN_TARGET, "KWin: the lock guard lost its session-bus connection; {}",
            reopened ? std::string("a new one is open") : "trying again: " + reopened.error());
      } else if (reopened) {
        lab::log::info(KWIN_TARGET, "KWin: the lock guard has a new session-bus connection");
      }
      lost = !reopened;
      if (!reopened) {
        sleep_while_running(pause.take(), settings.running);
        continue;
      }
      pause.reset();
    }
    const SessionView view = view_snapshot(state);
    const std::string service = state.kwin_service_name.get().value_or("");
    lock_guard_tick(guard, lock_wanted(view.status.locked, view.status.presenting), service, *kwin);
    sleep_while_running(settings.every, settings.running);
  }
}

}  // namespace pupilo
