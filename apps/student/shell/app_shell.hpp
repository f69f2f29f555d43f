#pragma once
// The desktop-app shell of the student app: GTK 3 windows that each hold one WebKit web
// view showing the embedded page, the page's command calls and event subscriptions, the
// tray icon and the event loop. This header carries no GTK type, so the app's logic can
// talk to the shell without including GTK.
//
// Threads: every method may be called from any thread. GTK work always runs on the main
// thread; a call made on the main thread runs inline, one from elsewhere is queued (and,
// for the queries that return a value, waited for).

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "protocol/result.hpp"
#include "shell/exit_gate.hpp"
#include "src/windows/window_host.hpp"
#include "ui/app/app_config.hpp"

namespace pupilo::shell {

// One call of the page.
struct CommandCall {
  std::string window_label;  // known natively, never taken from the page
  std::string name;
  std::string args_json;  // the call's argument object as JSON text
};

// A command's answer: JSON text, or raw bytes that the page receives as a Uint8Array.
struct CommandAnswer {
  static CommandAnswer json(std::string text) { return {false, std::move(text), {}}; }
  static CommandAnswer bytes(std::vector<std::uint8_t> b) { return {true, {}, std::move(b)}; }
  bool is_bytes = false;
  std::string json_text;
  std::vector<std::uint8_t> raw;
};
using CommandResult = lab::Result<CommandAnswer, std::string>;
// Returns nothing for a command it does not know; the shell then refuses the call.
using CommandHandler = std::function<std::optional<CommandResult>(const CommandCall&)>;

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, rows from the top
};

struct TrayMenuItem {
  enum class Kind { Text, Separator };
  Kind kind = Kind::Text;
  std::string id;
  std::string text;
  bool enabled = true;
  static TrayMenuItem separator() { return {Kind::Separator, {}, {}, false}; }
};

class Shell;
using SetupHook = std::function<void(Shell&)>;
using TrayMenuHandler = std::function<void(Shell&, const std::string& item_id)>;

struct ShellOptions {
  // The shared library of the tray indicator, loaded when a tray icon is made.
  std::vector<std::string> tray_libraries = {"libayatana-appindicator3.so.1",
                                             "libappindicator3.so.1"};
  // Performs a restart; the default re-executes the program in place.
  std::function<void()> restart;
};

// Collects everything the app registers before the shell exists.
class ShellBuilder {
 public:
  template <typename T>
  ShellBuilder& manage(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::shared_ptr<void>(std::move(state));
    return *this;
  }
  ShellBuilder& on_command(CommandHandler handler);
  ShellBuilder& on_setup(SetupHook hook);
  ShellBuilder& on_exit_request(ExitRule rule);
  ShellBuilder& options(ShellOptions options);

  // Starts GTK and WebKit; fails when no display can be opened.
  lab::Result<std::unique_ptr<Shell>> build(AppContext context);

 private:
  friend class Shell;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  CommandHandler command_;
  SetupHook setup_;
  ExitRule exit_rule_;
  ShellOptions options_;
};

class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The managed state of type T; nullptr when none was registered.
  template <typename T>
  std::shared_ptr<T> state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  const AppContext& context() const { return context_; }

  // Runs the event loop on the calling (main) thread; the setup hook runs once when it
  // starts. Returns the exit code of an exit request that the rule let through.
  int run();

  // Asks the loop to end. The exit rule sees the request first and may prevent it; a
  // request with kRestartCode that goes through restarts the program.
  void request_exit(std::optional<int> code);

  // Sends the event to every web view that subscribed to it. The payload is JSON text.
  lab::Result<void> emit(std::string_view event, std::string json_payload);

  // Windows. The label is registered at once (so lookups from any thread see it), the
  // window itself is made on the main thread. Destroying bypasses close refusal and
  // happens in a later turn of the main loop; the window is no longer listed or found from
  // the call on, but keeps its label until then, and making a window under that label in
  // the meantime takes the dying one back as it is (see WindowRegistry).
  lab::Result<void> create_window(const std::string& label, const WindowProps& props);
  bool has_window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  void destroy_window(const std::string& label);
  void unminimize(const std::string& label);
  void show(const std::string& label);
  void set_focus(const std::string& label);
  // Close requests (title bar, desktop shortcut) on this window are refused from now on.
  void refuse_close(const std::string& label);

  lab::Result<std::vector<Monitor>> monitors();
  lab::Result<std::optional<Monitor>> primary_monitor();

  // The tray icon. Making it loads the indicator library; its absence is an error.
  lab::Result<void> create_tray(const std::string& id, const RgbaImage& picture,
                                const std::string& tooltip, const std::vector<TrayMenuItem>& menu,
                                TrayMenuHandler handler);
  bool has_tray(const std::string& id) const;
  lab::Result<void> set_tray_picture(const std::string& id, const RgbaImage& picture);
  lab::Result<void> set_tray_tooltip(const std::string& id, const std::string& tooltip);
  lab::Result<void> set_tray_menu(const std::string& id, const std::vector<TrayMenuItem>& menu);

  // Runs `fn` on the main thread: inline when already there, else queued.
  void run_on_main(std::function<void()> fn);
  bool on_main_thread() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class ShellBuilder;
  Shell(ShellBuilder&& builder, AppContext context);

  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  AppContext context_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pupilo::shell
