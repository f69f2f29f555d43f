#pragma once
// Internals of the shell shared by its source files. Only the shell includes this header.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "shell/app_shell.hpp"
#include "shell/exit_gate.hpp"
#include "shell/page_calls.hpp"
#include "src/windows/window_registry.hpp"

namespace pupilo::shell {

// The custom scheme the embedded page is served from (origin kAppOrigin).
inline constexpr const char* kScheme = "lab";

// One window of the shell. The GTK pointers are touched only on the main thread.
struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::set<std::string> subscriptions;
  bool refuse_close = false;
  bool destroy_requested = false;
};

using WindowEntries = WindowRegistry<std::shared_ptr<WindowEntry>>;

struct TrayEntry;

struct Shell::Impl {
  Shell* shell = nullptr;
  std::thread::id main_thread;
  CommandHandler command;
  SetupHook setup;
  ShellOptions options;
  std::unique_ptr<ExitGate> exit_gate;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  WebKitWebContext* web_context = nullptr;
  GdkPixbuf* default_icon = nullptr;

  // The windows by label, dying ones included until the main loop destroys them. Shared
  // with the destructions still queued, which then find nothing when the shell is gone.
  std::shared_ptr<WindowEntries> windows = std::make_shared<WindowEntries>();
  // Guards the trays; GTK work happens outside the lock, on the main thread.
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<TrayEntry>> trays;

  // The window of that label, also while it is dying.
  std::shared_ptr<WindowEntry> window(const std::string& label) const;
  std::shared_ptr<WindowEntry> window_of_view(WebKitWebView* view) const;
  std::shared_ptr<WindowEntry> window_of_content(WebKitUserContentManager* content) const;

  // Main-thread halves of the public operations.
  void make_window(const std::shared_ptr<WindowEntry>& entry, const WindowProps& props);
  void on_window_destroyed(WindowEntry* entry);
  void answer_call(WindowEntry& entry, JSCValue* message, WebKitScriptMessageReply* reply);
};

// Runs `fn` on the main thread and waits for its value (inline on the main thread).
template <typename T>
T call_on_main(Shell& shell, std::function<T()> fn) {
  if (shell.on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  shell.run_on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  return future.get();
}

// Test support: the web view of a window, or nullptr. Main thread only.
WebKitWebView* web_view_of(Shell& shell, const std::string& label);
GtkWidget* gtk_window_of(Shell& shell, const std::string& label);

}  // namespace pupilo::shell
