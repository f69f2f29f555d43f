#pragma once
// A window host that records every call and keeps a pretend desktop. Like the
// real shell, a destruction asked for waits for the main loop: `run_turn`
// carries out the queued ones.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "windows/window_host.hpp"

namespace pupilo::test {

struct FakeWindow {
  WindowProps props;
  bool minimized = false;
  bool visible = true;
  bool fullscreen = false;
  bool focused = false;
  bool on_top = false;
  bool refuses_close = false;
  bool answers = true;    // false: every query about it fails
  bool stubborn = false;  // the window manager ignores every repair
};

class FakeWindowHost : public WindowHost {
 public:
  std::vector<std::string> calls;             // "create lock-0", "destroy power", ...
  std::map<std::string, FakeWindow> desktop;  // windows that really exist
  std::optional<std::vector<Monitor>> monitor_list = std::vector<Monitor>{};  // none: fails
  std::optional<Monitor> primary;
  bool primary_fails = false;
  std::set<std::string> failing_creates;
  int windows_made = 0;
  WindowRegistry<> registry;

  lab::Result<void> create_window(const std::string& label, const WindowProps& props) override {
    calls.push_back("create " + label);
    if (failing_creates.contains(label)) return lab::fail(std::string("no room for " + label));
    switch (registry.claim(label)) {
      case WindowClaim::Taken: return lab::fail("a window labelled " + label + " already exists");
      case WindowClaim::Revived: return {};
      case WindowClaim::Fresh: break;
    }
    FakeWindow w;
    w.props = props;
    w.fullscreen = props.fullscreen;
    w.on_top = props.always_on_top;
    if (props.focused && props.focusable) focus_only(label);
    desktop[label] = w;
    if (props.focused && props.focusable) desktop[label].focused = true;
    ++windows_made;
    return {};
  }

  std::vector<std::string> window_labels() const override { return registry.live_labels(); }
  bool has_window(const std::string& label) const override { return registry.live(label); }

  void destroy_window(const std::string& label) override {
    calls.push_back("destroy " + label);
    if (auto ticket = registry.release(label)) pending_.emplace_back(label, *ticket);
  }

  // The main loop's turn: queued destructions happen unless taken back.
  void run_turn() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [label, ticket] : pending) {
      if (registry.finish(label, ticket)) desktop.erase(label);
    }
  }

  // The student closes a window that allows it.
  void user_closes(const std::string& label) {
    auto it = desktop.find(label);
    if (it == desktop.end() || it->second.refuses_close) return;
    desktop.erase(it);
    registry.forget(label);
  }

  void refuse_close(const std::string& label) override {
    calls.push_back("refuse_close " + label);
    if (auto* w = find(label)) w->refuses_close = true;
  }
  void unminimize(const std::string& label) override {
    calls.push_back("unminimize " + label);
    if (auto* w = repairable(label)) w->minimized = false;
  }
  void show(const std::string& label) override {
    calls.push_back("show " + label);
    if (auto* w = repairable(label)) w->visible = true;
  }
  void set_focus(const std::string& label) override {
    calls.push_back("focus " + label);
    if (repairable(label) != nullptr) focus_only(label);
  }
  void set_fullscreen(const std::string& label) override {
    calls.push_back("fullscreen " + label);
    if (auto* w = repairable(label)) w->fullscreen = true;
  }
  void set_always_on_top(const std::string& label) override {
    calls.push_back("on_top " + label);
    if (auto* w = repairable(label)) w->on_top = true;
  }

  std::optional<bool> is_minimized(const std::string& label) override {
    auto* w = answering(label);
    return w ? std::optional<bool>(w->minimized) : std::nullopt;
  }
  std::optional<bool> is_visible(const std::string& label) override {
    auto* w = answering(label);
    return w ? std::optional<bool>(w->visible) : std::nullopt;
  }
  std::optional<bool> is_fullscreen(const std::string& label) override {
    auto* w = answering(label);
    return w ? std::optional<bool>(w->fullscreen) : std::nullopt;
  }
  std::optional<bool> has_focus(const std::string& label) override {
    auto* w = answering(label);
    return w ? std::optional<bool>(w->focused) : std::nullopt;
  }

  lab::Result<std::vector<Monitor>> monitors() override {
    if (!monitor_list) return lab::fail(std::string("no display"));
    return *monitor_list;
  }
  lab::Result<std::optional<Monitor>> primary_monitor() override {
    if (primary_fails) return lab::fail(std::string("no display"));
    return primary;
  }

  FakeWindow& window(const std::string& label) { return desktop.at(label); }

  // Calls starting with `prefix` ("create ", "focus lock-0"...).
  std::vector<std::string> calls_of(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

 private:
  FakeWindow* find(const std::string& label) {
    auto it = desktop.find(label);
    return it == desktop.end() ? nullptr : &it->second;
  }
  FakeWindow* answering(const std::string& label) {
    auto* w = find(label);
    return w != nullptr && w->answers ? w : nullptr;
  }
  FakeWindow* repairable(const std::string& label) {
    auto* w = find(label);
    return w != nullptr && !w->stubborn ? w : nullptr;
  }
  void focus_only(const std::string& label) {
    for (auto& [l, w] : desktop) w.focused = l == label;
  }

  std::vector<std::pair<std::string, std::uint64_t>> pending_;
};

}  // namespace pupilo::test
