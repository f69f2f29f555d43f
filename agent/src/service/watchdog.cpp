#include "service/watchdog.hpp"

#include "commands/login_sessions.hpp"

#include "common/log.hpp"
#include "common/process.hpp"
#include "protocol/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <algorithm>

namespace ostrel {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "ostrel::watchdog";
constexpr const char* kUnit = "pelgra-pupilo";

std::optional<ActiveUser> active_user(const std::string& loginctl) {
  for (const LoginSession& s : list_login_sessions(loginctl)) {
    if (s.active) return ActiveUser{s.user, s.uid};
  }
  return std::nullopt;
}

void start_app(const ActiveUser& user, const std::filesystem::path& app,
               const std::string& systemd_run) {
  lab::process::Command cmd;
  cmd.program = systemd_run;
  cmd.args = {"--user",  "--machine", fmt::format("{}@.host", user.name),
              "--unit",  kUnit,       "--collect",
              "--quiet", app.string()};
  auto out = lab::process::run(cmd);
  if (!out) {
    lab::log::warn(kTarget, {{"user", user.name}}, "could not run systemd-run: {}",
                   out.error().message);
  } else if (out->success()) {
    lab::log::info(kTarget, {{"user", user.name}}, "student app was not running; started it");
  } else {
    lab::log::warn(kTarget, {{"user", user.name}}, "could not start the student app: {}",
                   lab::proto::trim_unicode_ws(out->err));
  }
}

}  // namespace

bool watchdog_step(WatchdogState& state, const std::optional<ActiveUser>& user,
                   const std::vector<AppInfo>& apps, std::chrono::steady_clock::time_point now,
                   const WatchdogTimings& timings) {
  if (!user) {
    state.missing_since.reset();
    return false;
  }
  if (std::any_of(apps.begin(), apps.end(), [&](const AppInfo& a) { return a.uid == user->uid; })) {
    state.missing_since.reset();
    return false;
  }
  if (!state.missing_since) state.missing_since = now;
  if (now - *state.missing_since < timings.missing) return false;
  if (state.last_attempt && now - *state.last_attempt < timings.retry) return false;
  state.last_attempt = now;
  return true;
}

asio::awaitable<void> watch_student_app(std::shared_ptr<AgentState> state,
                                        std::optional<std::filesystem::path> app,
                                        BlockingPool& pool, WatchdogOptions options) {
  if (!app) co_return;
  WatchdogState watch;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Ticks missed while a start ran follow at once, one after the other.
    next += options.timings.period;
    // Jobs are named: GCC 12 frees temporaries of a co_await expression twice.
    auto ask = [&] { return active_user(options.loginctl); };
    auto user = co_await run_blocking(pool, std::move(ask));
    if (!watchdog_step(watch, user, state->list_apps(), std::chrono::steady_clock::now(),
                       options.timings)) {
      continue;
    }
    auto start = [&] { start_app(*user, *app, options.systemd_run); };
    co_await run_blocking(pool, std::move(start));
  }
}

}  // namespace ostrel
