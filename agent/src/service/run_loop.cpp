#include "service/run_loop.hpp"

#include "apps/app_events.hpp"
#include "apps/session_connection.hpp"
#include "apps/session_server.hpp"
#include "commands/commands.hpp"
#include "commands/web_rules.hpp"
#include "hub/discovery.hpp"
#include "hub/file_fetch.hpp"
#include "hub/last_hub.hpp"
#include "hub/tls_identity.hpp"
#include "hub/update.hpp"
#include "service/watchdog.hpp"
#include "system/credentials.hpp"
#include "system/host_facts.hpp"
#include "system/privileges.hpp"

#include "common/log.hpp"
#include "protocol/helpers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>

namespace ostrel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> sleep_for(const LoopClock& clock, std::chrono::milliseconds d) {
  if (clock.sleep) {
    co_await clock.sleep(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::chrono::milliseconds next_backoff_wait(Backoff& backoff, std::uint64_t wall_ms) {
  auto wait = backoff.delay + std::chrono::milliseconds(wall_ms % 1000);
  backoff.delay = std::min(backoff.delay * 2, backoff.cap);
  return wait;
}

asio::awaitable<void> backoff_wait(Backoff& backoff, const LoopClock& clock) {
  auto wait = next_backoff_wait(backoff, clock.wall_ms ? clock.wall_ms() : lab::proto::now_ms());
  co_await sleep_for(clock, wait);
}

asio::awaitable<void> hub_loop(HubLoopParts parts) {
  std::deque<std::string> candidates;
  if (parts.preferred) candidates.push_back(*parts.preferred);
  Backoff backoff;
  for (;;) {
    if (candidates.empty()) {
      // A configured hub is the only candidate; otherwise the hubs found on
      // the LAN, the preferred address first even when it did not answer.
      std::deque<std::string> found;
      if (parts.configured_hub) {
        found.push_back(*parts.configured_hub);
      } else {
        if (parts.discover) {
          auto hubs = co_await parts.discover();
          found.assign(hubs.begin(), hubs.end());
        }
        if (parts.preferred) {
          std::erase(found, *parts.preferred);
          found.push_front(*parts.preferred);
        }
      }
      if (found.empty()) {
        lab::log::debug("ostrel", "no hub of this lab on the LAN yet");
        co_await backoff_wait(backoff, parts.clock);
        continue;
      }
      if (!parts.configured_hub) {
        lab::log::info("ostrel", {{"candidates", fmt::format("{}", fmt::join(found, ", "))}},
                       "looking for this lab's hub");
      }
      candidates.insert(candidates.end(), found.begin(), found.end());
    }
    std::string address = candidates.front();
    candidates.pop_front();
    auto end = co_await parts.run_session(address);
    if (parts.take_joined && parts.take_joined()) {
      parts.preferred = address;
      std::erase(candidates, address);
      candidates.push_front(address);
    }
    if (parts.after_session) parts.after_session();

    if (!end) {
      lab::log::warn("ostrel", {{"hub", address}}, "hub connection failed: {}",
                     error_chain(end.error()));
      if (candidates.empty()) co_await backoff_wait(backoff, parts.clock);
    } else if (std::holds_alternative<session_end::Closed>(*end)) {
      lab::log::info("ostrel", {{"hub", address}}, "hub closed the connection");
      backoff.delay = std::chrono::milliseconds(1000);
      co_await backoff_wait(backoff, parts.clock);
    } else if (std::holds_alternative<session_end::NoWelcome>(*end)) {
      co_await backoff_wait(backoff, parts.clock);
    } else {
      const auto& renewed = std::get<session_end::Renewed>(*end);
      if (auto stored = parts.renewed(renewed.credentials); !stored) {
        lab::log::warn("ostrel", "could not use the renewed certificate ({}); keeping the old one",
                       stored.error().message());
        co_await backoff_wait(backoff, parts.clock);
      } else {
        lab::log::info("ostrel", "certificate renewed; reconnecting with it");
        backoff.delay = std::chrono::milliseconds(1000);
      }
    }
  }
}

std::optional<std::filesystem::path> expected_student_app(std::optional<std::filesystem::path> path,
                                                          bool verify, bool as_root) {
  if (!path || !verify || !as_root) return std::nullopt;
  return path;
}

namespace {

// `paired` is set once the credentials are found, so the caller knows whether
// a stop came during the wait for pairing.
asio::awaitable<Result<void>> service_body(const Settings& settings,
                                           const lab::proto::DeviceInfo& device, Runtime& runtime,
                                           bool& paired) {
  auto ex = co_await asio::this_coro::executor;
  if (!device.mac) {
    lab::log::info("ostreld", "no wired network card found; Wake-on-LAN will not work for this PC");
  }
  // Rules an earlier run left (a crash, a lost power) go before the first
  // link, and an unpaired PC must not keep them until it is paired again.
  // Only this agent writes them, so clearing them once is enough.
  const bool root = running_as_root();
  bool rules_cleared = false;
  // Wait until paired, warning once.
  std::optional<LabCredentials> credentials;
  bool warned = false;
  for (;;) {
    auto read = read_credentials(settings.state_dir);
    if (!read) co_return lab::fail(Error(read.error().text()));
    if (auto& stored = *read) {
      credentials = std::move(*stored);
      paired = true;
      break;
    }
    if (!warned) {
      lab::log::warn("ostreld",
                     "this PC is not paired with a lab yet; run: sudo ostreld pair <code>");
      warned = true;
      if (root) {
        co_await run_blocking(runtime.blocking(), [] { clear_old_rules(WebSystem{}); });
        rules_cleared = true;
      }
    }
    asio::steady_timer timer(ex);
    timer.expires_after(PAIRED_CHECK_PERIOD);
    co_await timer.async_wait(asio::use_awaitable);
  }
  lab::log::info("ostreld", "paired; connecting to the lab");

  AgentSetup setup;
  setup.credentials = *credentials;
  setup.device = device;
  setup.configured_hub = settings.hub;
  setup.state_dir = settings.state_dir;
  setup.heartbeat = heartbeat_period(settings.heartbeat_secs);
  std::optional<std::string> package_version;
  if (settings.config.updates.value_or(true)) {
    const auto pacman = settings.update_programs.pacman;
    auto ask_pacman = [pacman] { return installed_version(pacman); };
    package_version = co_await run_blocking(runtime.blocking(), std::move(ask_pacman));
  }
  if (package_version) {
    UpdateSettings updates;
    updates.update_keys = settings.config.update_keys;
    updates.folder = settings.state_dir / "update";
    updates.installed_version = *package_version;
    updates.arch = std::string(agent_arch());
    updates.installer = [programs =
                             settings.update_programs](const std::filesystem::path& package) {
      return launch_update_unit(package, programs);
    };
    updates.pool = &runtime.blocking();
    setup.update = make_update_starter(std::move(updates), runtime.executor());
  } else {
    lab::log::info(
        "ostreld",
        "this PC does not take updates from the hub (not installed by pacman, or updates = false)");
  }

  // The queues and the tasks shared with the socket server live on the
  // runtime's workers, not on the main task's own loop: spawned tasks end with
  // the runtime, the main task's loop must run dry once it returns, and a
  // queue end dropped while the runtime shuts down must not reach that loop.
  const auto tasks = runtime.executor();
  auto bell = std::make_shared<Bell>(tasks);
  auto events = make_queue<AppEvent>(tasks, APP_EVENT_CAPACITY, bell);
  auto state = new_agent_state();
  // One student app for the watchdog and the socket's checks alike.
  const auto student_app = student_app_binary(settings.student_app_program);
  if (settings.config.restart_student_app.value_or(true)) {
    spawn_task(tasks, watch_student_app(state, student_app, runtime.blocking()));
  }
  SessionPeerSettings peers;
  peers.expected_app =
      expected_student_app(student_app, settings.config.verify_student_app.value_or(true));
  peers.blocking = &runtime.blocking();
  spawn_session_server(tasks, settings.session_socket, state, std::move(peers),
                       std::move(events.sender));
  if (root && !rules_cleared) {
    co_await run_blocking(runtime.blocking(), [] { clear_old_rules(WebSystem{}); });
  }
  auto control = make_pc_control(state, settings.enable_power);
  control.web = std::make_shared<SystemWebRules>();

  auto tls = tls_identity(setup.credentials);
  if (!tls) {
    lab::log::warn("ostrel", "this PC's lab credentials are unusable ({}); pair it again",
                   tls.error().text());
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return Result<void>();
  }
  TlsConfig current_tls = *tls;
  LabCredentials current = setup.credentials;
  co_await run_blocking(runtime.blocking(), [&] {
    std::error_code ignored;
    std::filesystem::remove_all(settings.state_dir / "received", ignored);
  });
  HubLink link(tasks, settings.state_dir / "received", bell, std::move(events.receiver));
  link.blocking = &runtime.blocking();
  auto fetcher = std::make_shared<ShareFetcher>();
  fetcher->tasks = tasks;
  fetcher->pool = &runtime.blocking();
  // Shares are read on the pool, whose stop waits for running jobs: those
  // reads end with the service.
  struct StopShareReads {
    ShareFetcher& fetcher;
    ~StopShareReads() { fetcher.active->stop_readers(); }
  } stop_share_reads{*fetcher};
  const SessionHooks hooks = default_session_hooks(fetcher);

  HubLoopParts parts;
  parts.configured_hub = settings.hub;
  parts.preferred = settings.hub ? settings.hub : last_hub(settings.state_dir);
  parts.run_session = [&](const std::string& address) {
    return run_hub_session(address, link, setup, current, current_tls, control, hooks);
  };
  parts.take_joined = [&] { return std::exchange(link.joined, false); };
  auto ca_der = parse_certificate(setup.credentials.ca);
  const std::string fingerprint = ca_der ? sha256_hex(*ca_der) : std::string();
  parts.discover = [fingerprint] { return discover_lab_hubs(fingerprint); };
  parts.after_session = [&] {
    apply_watch(link.watch, *state, std::nullopt, false, false);
    state->set_lab(std::nullopt);
    state->set_presenting(std::nullopt);
  };
  parts.renewed = [&](const LabCredentials& fresh) -> Result<void> {
    auto next_tls = tls_identity(fresh);
    if (!next_tls) return lab::fail(Error(next_tls.error().text()));
    if (auto written = write_credentials(settings.state_dir, fresh); !written) {
      return lab::fail(Error(written.error().text()));
    }
    current = fresh;
    current_tls = *next_tls;
    return {};
  };
  co_await hub_loop(std::move(parts));
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<void>> run_agent_service(const Settings& settings,
                                                const lab::proto::DeviceInfo& device,
                                                Runtime& runtime) {
  // The stop signals are registered before anything is logged or started,
  // and one wait covers both the wait for pairing and the service, so a
  // signal is never missed nor left to its default action.
  asio::signal_set stop(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  stop.add(SIGINT, ec);
  if (!ec) stop.add(SIGTERM, ec);
  if (ec)
    co_return lab::fail(Error(fmt::format("cannot watch for stop signals: {}", ec.message())));
  bool paired = false;
  auto outcome = co_await (service_body(settings, device, runtime, paired) ||
                           stop.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // Stopped while waiting to be paired: nothing was started, nothing to stop.
  if (!paired) co_return Result<void>();
  lab::log::info("ostreld", "stopping");
  // The teacher's internet rules and website blocks end with the service.
  if (running_as_root()) clear_old_rules(WebSystem{});
  co_return Result<void>();
}

}  // namespace ostrel
