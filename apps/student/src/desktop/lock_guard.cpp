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
  lab::Result<void, std::string> load() override {
    const std::string script = lock_guard_script(::getpid(), check_.next_token(), report_every_);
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

// A script is loaded under the guard's name: when it does not send back the
// last load's value, another program's script took the name, or ours stopped.
void check_own_script(LockGuardState& guard, LockGuardKwin& kwin) {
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
  load(guard, kwin);
}

}  // namespace

LockGuardCheck::LockGuardCheck(const Locked<std::optional<LockGuardReport>>& reports,
                               std::chrono::milliseconds within,
                               std::function<Clock::time_point()> now)
    : reports_(reports), within_(within), now_(std::move(now)) {}

std::string LockGuardCheck::next_token() {
  token_ = random_token();
  issued_ = now_();
  return token_;
}

std::optional<bool> LockGuardCheck::confirmed() const {
  const auto now = now_();
  const bool back = reports_.with([&](const std::optional<LockGuardReport>& r) {
    return r && r->token == token_ && now - r->at <= within_;
  });
  if (!back && now - issued_ < within_) return std::nullopt;
  return back;
}

void lock_guard_tick(LockGuardState& guard, bool wanted, LockGuardKwin& kwin) {
  if (wanted && !guard.on) {
    load(guard, kwin);
  } else if (wanted) {
    auto loaded = kwin.is_loaded();
    if (loaded && !*loaded) {
      lab::log::warn(KWIN_TARGET, "{}: the KWin lock guard was removed; loading it again",
                     LOCK_SCREEN_LEFT);
      load(guard, kwin);
    } else if (loaded) {
      check_own_script(guard, kwin);
    }
  } else if (guard.on) {
    kwin.unload();
    lab::log::info(KWIN_TARGET, "KWin: lock guard off");
    guard.on = false;
    guard.not_ours_logged = false;
  }
}

void run_lock_guard(const AppState& state, const LockGuardSettings& settings) {
  auto fail = [](const std::string& why) {
    lab::log::warn(KWIN_TARGET, "KWin: no lock guard (the lock screen relies on itself): {}", why);
  };
  auto path = runtime_file_path(LOCK_GUARD_SCRIPT_FILE);
  if (!path) return fail(path.error());
  const std::string script = lock_guard_script(::getpid(), random_token(), settings.report_every);
  if (auto written = write_runtime_file(*path, script); !written) return fail(written.error());
  // Only calls: what other programs send to this connection is dropped.
  auto connection = dbus::Connection::open_session(dbus::Use::Calls);
  if (!connection) return fail(connection.error());

  DbusLockGuardKwin kwin(std::move(*connection), std::move(*path),
                         LockGuardCheck(state.lock_guard_report, settings.report_within),
                         settings.report_every);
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
