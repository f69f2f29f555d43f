#include "desktop/kwin_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/core.h>

#include "bus/kwin_interfaces.hpp"
#include "common/log.hpp"
#include "core/retry_pause.hpp"
#include "core/runtime_folder.hpp"
#include "desktop/foreground.hpp"
#include "desktop/kwin_scripts.hpp"
#include "protocol/utf8.hpp"
#include "windows/lock_watch.hpp"

namespace pupilo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view BUS_SERVICE = "org.freedesktop.DBus";
constexpr std::string_view BUS_PATH = "/org/freedesktop/DBus";

std::string text_arg(const std::vector<dbus::Arg>& args, std::size_t i) {
  if (i >= args.size()) return {};
  const auto* s = std::get_if<std::string>(&args[i]);
  return s ? *s : std::string();
}

bool text_at(const std::vector<dbus::Arg>& args, std::size_t i) {
  return i < args.size() && std::holds_alternative<std::string>(args[i]);
}

// KWin 5 numbers a script by its place in the list of loaded ones, so after
// another script went, a new one may get the number of one still loaded and
// `run` reaches that one instead: start every loaded script that does not run
// yet. The outcome does not matter.
void start_loaded_scripts(dbus::Connection& connection) {
  auto m = dbus::Message::method_call(std::string(kwin::SERVICE), std::string(kwin::SCRIPTING_PATH),
                                      std::string(kwin::SCRIPTING_INTERFACE),
                                      std::string(kwin::START_SCRIPTS));
  (void)connection.call(m, kwin::KWIN_CALL_TIMEOUT);
}

// The unique name that owns KWin's bus name now, if any.
std::optional<std::string> kwin_name_owner(dbus::Connection& connection) {
  auto m = dbus::Message::method_call(std::string(BUS_SERVICE), std::string(BUS_PATH),
                                      std::string(BUS_SERVICE), "GetNameOwner");
  if (!m.append(dbus::Arg(std::string(kwin::SERVICE)))) return std::nullopt;
  auto reply = connection.call(m, kwin::KWIN_CALL_TIMEOUT);
  if (!reply) return std::nullopt;
  auto args = reply->args();
  if (!text_at(args, 0)) return std::nullopt;
  return std::get<std::string>(args[0]);
}

// Any program of the session may call the app's service; only KWin's scripts
// may act through it. The owner is looked up again when a call comes from
// another name, so a restarted KWin is recognised.
bool from_kwin(KwinHandlerState& h, const dbus::Message& call, dbus::Connection& connection) {
  const std::string sender = call.sender();
  if (sender.empty()) return false;
  if (h.kwin_owner == sender) return true;
  h.kwin_owner = kwin_name_owner(connection);
  return h.kwin_owner == sender;
}

// The lock guard's script sends back the value written into it; only that value counts.
void note_lock_guard_report(KwinHandlerState& h, std::string_view token) {
  if (token.size() > LOCK_GUARD_TOKEN_LIMIT) return;
  h.state.lock_guard_reports.received(token, h.now());
}

// "process {pid} ({name})" of the connection that owns `name`, for the log.
std::string owner_process(dbus::Connection& connection, std::string_view name) {
  auto m = dbus::Message::method_call(std::string(BUS_SERVICE), std::string(BUS_PATH),
                                      std::string(BUS_SERVICE), "GetConnectionUnixProcessID");
  if (!m.append(dbus::Arg(std::string(name)))) return "an unknown process";
  auto reply = connection.call(m, kwin::KWIN_CALL_TIMEOUT);
  if (!reply) return "an unknown process";
  const auto args = reply->args();
  if (args.empty() || !std::holds_alternative<std::uint32_t>(args[0])) return "an unknown process";
  const std::uint32_t pid = std::get<std::uint32_t>(args[0]);
  std::string comm;
  std::getline(std::ifstream(fmt::format("/proc/{}/comm", pid)), comm);
  if (comm.empty()) return fmt::format("process {}", pid);
  return fmt::format("process {} ({})", pid, lab::proto::utf8_sanitize(comm));
}

// Asks once for the app's bus name: true when it is the app's. While another
// program holds it, that program is named in a warning (once for each new
// owner, `warned` keeps the last). No answer is an error.
lab::Result<bool, std::string> ask_for_bus_name(dbus::Connection& connection,
                                                std::chrono::milliseconds timeout,
                                                std::string& warned) {
  auto code = connection.request_name(std::string(APP_BUS_NAME), APP_BUS_NAME_FLAGS, timeout);
  if (!code) return lab::fail(fmt::format("bus name {}: {}", APP_BUS_NAME, code.error()));
  if (*code == 1 || *code == 4) {
    if (!warned.empty())
      lab::log::info(KWIN_TARGET, "KWin: bus name {} is the app's now", APP_BUS_NAME);
    warned.clear();
    return true;
  }
  if (*code != 2 && *code != 3)
    return lab::fail(fmt::format("bus name {}: Invalid reply from DBus server", APP_BUS_NAME));
  const std::string owner = owner_process(connection, APP_BUS_NAME);
  if (owner != warned) {
    lab::log::warn(KWIN_TARGET,
                   "KWin: bus name {} is taken by {}; KWin's scripts call the app's own "
                   "connection all the same; trying again",
                   APP_BUS_NAME, owner);
    warned = owner;
  }
  return false;
}

// Signals of the bus about KWin's name.
lab::Result<void, std::string> watch_kwin_owner(dbus::Connection& connection) {
  auto m = dbus::Message::method_call(std::string(BUS_SERVICE), std::string(BUS_PATH),
                                      std::string(BUS_SERVICE), "AddMatch");
  const std::string rule = fmt::format(
      "type='signal',sender='{0}',path='{1}',interface='{0}',member='NameOwnerChanged',arg0='{2}'",
      BUS_SERVICE, BUS_PATH, kwin::SERVICE);
  if (!m.append(dbus::Arg(rule))) return lab::fail(std::string("cannot watch KWin's bus name"));
  auto reply = connection.call(m, kwin::KWIN_CALL_TIMEOUT);
  if (!reply) return lab::fail(std::move(reply).error());
  return {};
}

// KWin's new unique name (empty: KWin went) when `signal` is the bus's notice of it.
std::optional<std::string> new_kwin_owner(const dbus::Message& signal) {
  if (signal.sender() != BUS_SERVICE || signal.path() != BUS_PATH ||
      signal.interface() != BUS_SERVICE || signal.member() != "NameOwnerChanged") {
    return std::nullopt;
  }
  const auto args = signal.args();
  if (!text_at(args, 0) || !text_at(args, 2) || text_arg(args, 0) != kwin::SERVICE)
    return std::nullopt;
  return text_arg(args, 2);
}

void note_lock_escape(KwinHandlerState& h, const std::string& window_class) {
  const std::string app = app_display_name("", window_class, h.folders).value_or("the desktop");
  const auto now = h.now();
  std::erase_if(h.escape_log_times,
                [&](const auto& entry) { return now - entry.second >= ESCAPE_LOG_EVERY; });
  if (h.escape_log_times.contains(app)) return;
  h.escape_log_times.emplace(app, now);
  lab::log::warn(KWIN_TARGET, "{}: {} took the keyboard; KWin gave it back to the lock screen",
                 LOCK_SCREEN_LEFT, app);
}

}  // namespace

lab::Result<fs::path, std::string> runtime_file_path(std::string_view name) {
  // KWin runs what is written here: only a folder of this user will do.
  auto folder = private_runtime_folder();
  if (!folder) return lab::fail(std::move(folder).error());
  return *folder / std::string(name);
}

lab::Result<void, std::string> write_runtime_file(const fs::path& path, std::string_view text) {
  // A temp file renamed over the old one: KWin never reads half a script, and
  // a link planted under the name is replaced, not followed.
  const fs::path temp = path.string() + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return lab::fail(std::system_category().message(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return lab::fail(std::system_category().message(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return lab::fail(std::system_category().message(err));
  }
  return {};
}

lab::Result<bool, std::string> kwin_scripting_call(dbus::Connection& connection,
                                                   std::string_view method, std::string_view text) {
  auto m = dbus::Message::method_call(std::string(kwin::SERVICE), std::string(kwin::SCRIPTING_PATH),
                                      std::string(kwin::SCRIPTING_INTERFACE), std::string(method));
  if (!m.append(dbus::Arg(lab::proto::utf8_sanitize(text))))
    return lab::fail(fmt::format("cannot call {}", method));
  auto reply = connection.call(m, kwin::KWIN_CALL_TIMEOUT);
  if (!reply) return lab::fail(std::move(reply).error());
  auto args = reply->args();
  if (args.empty() || !std::holds_alternative<bool>(args[0])) {
    return lab::fail(fmt::format("KWin's answer to {} holds no boolean", method));
  }
  return std::get<bool>(args[0]);
}

void kwin_unload_script(dbus::Connection& connection, std::string_view plugin) {
  (void)kwin_scripting_call(connection, kwin::UNLOAD_SCRIPT, plugin);
}

lab::Result<void, std::string> kwin_load_script(dbus::Connection& connection, const fs::path& path,
                                                std::string_view plugin) {
  kwin_unload_script(connection, plugin);
  auto m = dbus::Message::method_call(std::string(kwin::SERVICE), std::string(kwin::SCRIPTING_PATH),
                                      std::string(kwin::SCRIPTING_INTERFACE),
                                      std::string(kwin::LOAD_SCRIPT));
  if (!m.append(dbus::Arg(lab::proto::utf8_sanitize(path.string()))) ||
      !m.append(dbus::Arg(lab::proto::utf8_sanitize(plugin)))) {
    return lab::fail(std::string("KWin did not load the script: the call could not be built"));
  }
  auto reply = connection.call(m, kwin::KWIN_CALL_TIMEOUT);
  if (!reply) return lab::fail(fmt::format("KWin did not load the script: {}", reply.error()));
  auto args = reply->args();
  if (args.empty() || !std::holds_alternative<std::int32_t>(args[0])) {
    return lab::fail(std::string("KWin did not load the script: its answer holds no script id"));
  }
  const std::int32_t id = std::get<std::int32_t>(args[0]);
  for (const auto& object : {kwin::script_path(id), kwin::old_script_path(id)}) {
    // An id that makes no valid object path gives no message: a failed attempt.
    auto run = dbus::Message::method_call(std::string(kwin::SERVICE), object,
                                          std::string(kwin::SCRIPT_INTERFACE),
                                          std::string(kwin::RUN_SCRIPT));
    if (run && connection.call(run, kwin::KWIN_CALL_TIMEOUT)) {
      start_loaded_scripts(connection);
      return {};
    }
  }
  return lab::fail(fmt::format("KWin loaded script {} but did not run it", id));
}

bool handle_session_call(KwinHandlerState& h, const dbus::Message& call,
                         dbus::Connection& connection) {
  if (call.path() == APP_OBJECT_PATH) {
    const std::string member = call.member();
    if ((member == "LockEscape" || member == "ActiveWindow" || member == LOCK_GUARD_ALIVE) &&
        from_kwin(h, call, connection)) {
      const auto args = call.args();
      if (member == "LockEscape") {
        note_lock_escape(h, text_arg(args, 0));
      } else if (member == LOCK_GUARD_ALIVE) {
        note_lock_guard_report(h, text_arg(args, 0));
      } else {
        const bool both = text_at(args, 0) && text_at(args, 1);
        const std::string desktop_file = both ? text_arg(args, 0) : std::string();
        const std::string window_class = both ? text_arg(args, 1) : std::string();
        report_front_app(h.state, app_display_name(desktop_file, window_class, h.folders));
      }
    }
  }
  // The lock guard's script takes the keyboard back when this answer arrives.
  if (!call.no_reply_expected()) connection.send(dbus::Message::method_return(call));
  return true;
}

namespace {

// How one run of the service ended.
struct ServiceEnd {
  std::string why;
  bool served = false;  // it got as far as serving KWin's calls
};

// One run of the service on a connection of its own, until it fails.
ServiceEnd run_service(AppState& state, const KwinServiceSettings& settings,
                       std::string& warned_owner) {
  auto path = runtime_file_path(FRONT_APP_SCRIPT_FILE);
  if (!path) return {path.error()};
  auto connection = dbus::Connection::open_session();
  if (!connection) return {connection.error()};
  // The scripts call this name: unlike the well-known one, no other program can hold it.
  const std::string self = connection->unique_name();
  if (!is_unique_bus_name(self)) return {"the session bus gave the app no usable name"};
  if (auto written = write_runtime_file(*path, front_app_script(self)); !written)
    return {written.error()};

  KwinHandlerState handler{.state = state, .folders = desktop_entry_dirs(), .now = settings.now};
  const dbus::CallHandler on_call = [&handler](const dbus::Message& call, dbus::Connection& c) {
    return handle_session_call(handler, call, c);
  };
  auto owned = ask_for_bus_name(*connection, settings.name_timeout, warned_owner);
  if (!owned) return {owned.error()};
  if (auto watched = watch_kwin_owner(*connection); !watched) return {watched.error()};
  // Calls that arrive while the script loads wait in the connection's queue.
  if (auto loaded = kwin_load_script(*connection, *path, FRONT_APP_PLUGIN); !loaded)
    return {loaded.error()};
  state.kwin_service_name.set(self);
  lab::log::info(KWIN_TARGET, "KWin: app-in-front script loaded");

  // A restarted KWin runs none of the app's scripts: the app in front would
  // stay what it last was. Load the script into the new one.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> reload_at;
  std::optional<Clock::time_point> ask_name_at;
  if (!*owned) ask_name_at = Clock::now() + settings.retry_every;
  bool reload_failed = false;  // so a run of refusals is logged once
  const dbus::SignalHandler on_signal = [&](const dbus::Message& signal) {
    auto owner = new_kwin_owner(signal);
    if (!owner) return;
    handler.kwin_owner = owner->empty() ? std::nullopt : owner;
    if (!owner->empty()) reload_at = Clock::now();
  };
  for (;;) {
    auto wait = settings.serve_wait;
    for (const auto& at : {reload_at, ask_name_at}) {
      if (!at) continue;
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()),
                        std::chrono::milliseconds(0), wait);
    }
    auto more = connection->serve_once(on_call, wait, on_signal);
    if (!more) return {std::move(more).error(), true};
    if (!settings.running()) return {{}, true};
    if (ask_name_at && Clock::now() >= *ask_name_at) {
      auto now_owned = ask_for_bus_name(*connection, settings.name_timeout, warned_owner);
      if (!now_owned) return {now_owned.error(), true};
      ask_name_at = *now_owned
                        ? std::nullopt
                        : std::optional<Clock::time_point>(Clock::now() + settings.retry_every);
    }
    if (!reload_at || Clock::now() < *reload_at) continue;
    if (auto loaded = kwin_load_script(*connection, *path, FRONT_APP_PLUGIN); loaded) {
      lab::log::info(KWIN_TARGET, "KWin: app-in-front script loaded");
      reload_at.reset();
      reload_failed = false;
    } else {
      if (!reload_failed)
        lab::log::warn(KWIN_TARGET, "KWin: app-in-front script not loaded after KWin restarted: {}",
                       loaded.error());
      reload_failed = true;
      reload_at = Clock::now() + settings.retry_every;
    }
  }
}

}  // namespace

void serve_kwin_front_app(AppState& state, const KwinServiceSettings& settings) {
  RetryPause pause(settings.first_pause, settings.longest_pause);
  std::string last_warned;   // the cause logged last, so a run of the same failure is logged once
  std::string warned_owner;  // the other owner of the bus name named last
  while (settings.running()) {
    const auto started = std::chrono::steady_clock::now();
    ServiceEnd end = run_service(state, settings, warned_owner);
    // The lock guard's script must not call a connection that is gone.
    state.kwin_service_name.set(std::nullopt);
    if (!settings.running()) break;
    if (end.served) last_warned.clear();
    if (end.why != last_warned) {
      lab::log::warn(KWIN_TARGET, "KWin: cannot tell which app is in front: {}", end.why);
      last_warned = end.why;
    }
    // Served for a while: the bus and KWin worked, so the next try comes soon.
    if (end.served && std::chrono::steady_clock::now() - started >= pause.longest()) pause.reset();
    sleep_while_running(pause.take(), settings.running);
  }
}

}  // namespace pupilo
