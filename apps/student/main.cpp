// pupilo, the student app: one instance per user, its configuration built on a thread of
// its own, then the shell's event loop on the main thread for the rest of the process.
// The one place that wires the app's logic (src/) to the GTK shell (shell/) that
// implements its ports.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/core.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.hpp"
#include "shell/app_shell.hpp"
#include "shell/exit_gate.hpp"
#include "shell/instance_lock.hpp"
#include "shell/shell_ui_port.hpp"
#include "shell/start_thread.hpp"
#include "shell/toolkit_bus.hpp"
#include "shell/tray_host_gtk.hpp"
#include "shell/window_host_gtk.hpp"
#include "src/bus/dbus.hpp"
#include "src/core/app_state.hpp"
#include "src/desktop/foreground.hpp"
#include "src/desktop/kwin_service.hpp"
#include "src/desktop/lock_guard.hpp"
#include "src/desktop/tray.hpp"
#include "src/desktop/tray_host_check.hpp"
#include "src/link/link.hpp"
#include "src/link/ui_commands.hpp"
#include "src/pictures/capture.hpp"
#include "src/windows/lock_watch.hpp"
#include "src/windows/windows.hpp"
#include "ui/app/app_config.hpp"
#include "ui/app/web_assets.hpp"

namespace {

constexpr std::string_view kTarget = "pupilo_lib";
constexpr std::size_t kConfigStack = std::size_t{8} * 1024 * 1024;
constexpr int kRuntimeThreads = 2;

// Everything that lives from start-up to the end of the process.
struct App {
  std::shared_ptr<pupilo::AppState> state = std::make_shared<pupilo::AppState>();
  std::unique_ptr<pupilo::shell::GtkWindowHost> windows;
  std::unique_ptr<pupilo::shell::GtkTrayHost> tray;
  std::unique_ptr<pupilo::Capturer> capturer;
  std::unique_ptr<pupilo::shell::ShellUiPort> ui;
  boost::asio::io_context runtime;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{
      runtime.get_executor()};
};

// The page's calls go to the app's commands.
std::optional<pupilo::shell::CommandResult> forward_command(
    App& app, const pupilo::shell::CommandCall& call) {
  pupilo::CommandCall c{call.name, call.args_json, std::string_view(call.window_label)};
  auto r = pupilo::handle_command(*app.state, *app.ui, c);
  if (!r) return pupilo::shell::CommandResult(lab::fail(std::move(r).error()));
  if (r->kind == pupilo::CommandReply::Kind::Bytes) {
    return pupilo::shell::CommandAnswer::bytes(
        std::vector<std::uint8_t>(r->body.begin(), r->body.end()));
  }
  return pupilo::shell::CommandAnswer::json(std::move(r->body));
}

// Runs once on the main thread when the event loop starts.
void setup(App& app) {
  // The tray first, on a thread of its own: asking for a tray host waits on the session
  // bus, which must hold neither the main thread nor the link and its lock screen.
  std::thread([&app] { pupilo::setup_tray(*app.state, *app.ui, *app.tray); }).detach();
  auto executor = app.runtime.get_executor();
  pupilo::spawn_link(executor, *app.state, *app.ui, pupilo::link_settings_from_env());
  // The app in front: from KWin on KDE, else from xprop under X11, else not at all.
  pupilo::start_front_app_source(
      *app.state, pupilo::choose_front_app_source(pupilo::desktop_env_from_process()));
  // KWin's threads run in windowed mode too; the lock guard holds that window full screen.
  if (pupilo::is_kde(pupilo::desktop_env_from_process())) {
    std::thread([&app] { pupilo::serve_kwin_front_app(*app.state); }).detach();
    std::thread([&app] { pupilo::run_lock_guard(*app.state); }).detach();
  }
  if (!pupilo::windowed_mode()) pupilo::spawn_lock_watch(executor, *app.state, *app.windows);
  for (int i = 0; i < kRuntimeThreads; ++i) std::thread([&app] { app.runtime.run(); }).detach();
}

int run() {
  // Before any thread exists: the web views read this when they are made.
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr &&
      ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0) != 0) {
    std::perror("pupilo: cannot set WEBKIT_DISABLE_DMABUF_RENDERER");
    std::abort();
  }

  // Logging to standard output.
  lab::log::init(lab::log::options_from_env(1));

  // One app per user. The lock stays held (and the file open) until the process ends.
  auto lock = pupilo::shell::acquire_instance_lock(
      pupilo::shell::lock_location(pupilo::shell::lock_env_from_process()));
  if (!lock) {
    if (!lock.error().held) lab::log::warn(kTarget, "{}", lock.error().text);
    lab::log::info(kTarget, "the student app is already running");
    return 0;
  }
  static std::optional<pupilo::shell::InstanceLock> held;
  held.emplace(std::move(*lock));

  // The link queue lives in the app's state; the state, the commands, the setup and
  // the exit rule are registered before the shell exists.
  static App* app = new App();
  pupilo::shell::ShellBuilder builder;
  builder.manage(app->state)
      .on_command(
          [](const pupilo::shell::CommandCall& call) { return forward_command(*app, call); })
      .on_setup([](pupilo::shell::Shell&) { setup(*app); })
      .on_exit_request(pupilo::shell::refuse_all_but_restart);

  // The configuration, on a thread with an 8 MiB stack.
  const pupilo::WebAssets& assets = pupilo::web_assets();
  std::optional<lab::Result<pupilo::AppContext>> context;
  auto started = pupilo::shell::run_on_thread_with_stack(
      kConfigStack, [&] { context = pupilo::build_context(assets); });
  if (!started) {
    fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", started.error());
    std::abort();
  }
  if (!context || !context->ok()) {
    fmt::print(stderr, "pupilo: the app's configuration could not be built: {}\n",
               context ? context->error() : std::string("no result"));
    std::exit(101);
  }

  // The session bus, within its time limit, before GTK starts: the toolkit would wait on
  // it without one. A bus that does not answer is left to the app's own connections,
  // which keep trying it within their limits; the tray needs the toolkit on the bus.
  static bool toolkit_off_bus = false;
  if (auto bus = pupilo::shell::open_toolkit_session_bus(pupilo::dbus::OPEN_LIMIT); !bus) {
    lab::log::warn(kTarget,
                   "windows go on without the session bus (no tray icon, no screen reader): {}",
                   bus.error());
    pupilo::dbus::set_session_address(pupilo::dbus::session_address());
    pupilo::shell::keep_toolkit_off_session_bus();
    toolkit_off_bus = true;
  }

  // The shell, and the app's UI port on it.
  auto shell = builder.build(std::move(context->value()));
  if (!shell) {
    fmt::print(stderr, "the student app could not start: {}\n", shell.error());
    std::abort();
  }

  app->windows = std::make_unique<pupilo::shell::GtkWindowHost>(**shell);
  app->tray = std::make_unique<pupilo::shell::GtkTrayHost>(**shell, []() -> lab::Result<void> {
    if (toolkit_off_bus) return lab::fail(std::string("the session bus did not answer at start"));
    return pupilo::tray_host_present();
  });
  app->capturer =
      std::make_unique<pupilo::Capturer>(app->state->link, pupilo::process_capture_cell());
  app->ui = std::make_unique<pupilo::shell::ShellUiPort>(**shell, *app->windows, *app->tray,
                                                         *app->capturer);

  // The event loop; it returns only for an exit request the rule lets through.
  std::exit((*shell)->run());
}

}  // namespace

int main(int argc, char** argv) {
  // The app's own failures are results; an exception that still reaches here ends
  // the app as an uncaught one would, with its text on standard error.
  try {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
      fmt::print("pupilo {}\n", pupilo::app_config().version);
      return 0;
    }
    return run();
  } catch (const std::exception& e) {
    // Nothing is left to do if standard error cannot be written: the app aborts next.
    static_cast<void>(
        std::fprintf(stderr, "pupilo: stopped by an unexpected error: %s\n", e.what()));
  } catch (...) {
    static_cast<void>(std::fputs("pupilo: stopped by an unexpected error\n", stderr));
  }
  std::abort();
}
