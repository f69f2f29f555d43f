#pragma once
// What the window logic needs from the desktop: windows made from a label and
// properties, found and destroyed by label, a few state queries and repairs,
// and the monitors. The GTK shell implements it (shell/window_host_gtk.*);
// the tests record calls on a fake.
//
// Every method may be called from any thread. Queries return nothing when
// they cannot answer (no such window, not drawn yet, no display).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/result.hpp"
#include "shell/app_shell.hpp"

namespace pupilo {

using shell::Monitor;
using shell::WindowProps;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Makes the window (or takes back a dying one of that label, see
  // WindowRegistry). The error is the shell's text.
  virtual lab::Result<void> create_window(const std::string& label, const WindowProps& props) = 0;
  // Open windows that are not being destroyed, in the shell's order.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool has_window(const std::string& label) const = 0;
  // Destroys without asking the window's close listeners.
  virtual void destroy_window(const std::string& label) = 0;
  // Close requests on this window are refused from now on.
  virtual void refuse_close(const std::string& label) = 0;

  virtual void unminimize(const std::string& label) = 0;
  virtual void show(const std::string& label) = 0;
  virtual void set_focus(const std::string& label) = 0;
  virtual void set_fullscreen(const std::string& label) = 0;
  virtual void set_always_on_top(const std::string& label) = 0;

  virtual std::optional<bool> is_minimized(const std::string& label) = 0;
  virtual std::optional<bool> is_visible(const std::string& label) = 0;
  virtual std::optional<bool> is_fullscreen(const std::string& label) = 0;
  virtual std::optional<bool> has_focus(const std::string& label) = 0;

  virtual lab::Result<std::vector<Monitor>> monitors() = 0;
  virtual lab::Result<std::optional<Monitor>> primary_monitor() = 0;
};

// The labels a host hands out, and the windows whose destruction was asked
// for but not yet done by the main loop.
//
// A dying window keeps its label until the main loop really destroys it. A
// window made under that label in the meantime takes the dying one back
// instead: an unlock followed by a lock in the same main-loop turn leaves the
// lock windows standing rather than tearing them down and drawing fresh ones,
// which would uncover the screen while the new pages load (or clash with the
// old windows' labels). Header-only, so the GTK shell library can hold one
// without linking the logic.
class WindowRegistry {
 public:
  enum class Claim {
    Fresh,    // the label was free: make the window, or `forget` it on failure
    Revived,  // a dying window of that label stays; its pending destruction is void
    Taken,    // a live window already has the label
  };

  Claim claim(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (Entry* e = find(label)) {
      if (!e->dying) return Claim::Taken;
      e->dying = false;
      e->ticket = 0;
      return Claim::Revived;
    }
    entries_.push_back({label, false, 0});
    return Claim::Fresh;
  }

  // Live -> dying. The ticket goes with the queued destruction; none when the
  // label was not live.
  std::optional<std::uint64_t> release(const std::string& label) {
    std::lock_guard lock(mutex_);
    Entry* e = find(label);
    if (e == nullptr || e->dying) return std::nullopt;
    e->dying = true;
    e->ticket = next_ticket_++;
    return e->ticket;
  }

  // Run by the queued destruction: true (and the label is dropped) when the
  // window is still dying under this ticket, false when it was taken back.
  bool finish(const std::string& label, std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    Entry* e = find(label);
    if (e == nullptr || !e->dying || e->ticket != ticket) return false;
    entries_.erase(entries_.begin() + (e - entries_.data()));
    return true;
  }

  // The window went away without `release` (closed by the student), or making
  // it failed.
  void forget(const std::string& label) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.label == label; });
  }

  bool live(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find(label);
    return e != nullptr && !e->dying;
  }

  bool dying(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find(label);
    return e != nullptr && e->dying;
  }

  // Live labels in the order they were first claimed.
  std::vector<std::string> live_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Entry& e : entries_) {
      if (!e.dying) out.push_back(e.label);
    }
    return out;
  }

 private:
  struct Entry {
    std::string label;
    bool dying = false;
    std::uint64_t ticket = 0;
  };

  Entry* find(const std::string& label) {
    for (Entry& e : entries_) {
      if (e.label == label) return &e;
    }
    return nullptr;
  }
  const Entry* find(const std::string& label) const {
    for (const Entry& e : entries_) {
      if (e.label == label) return &e;
    }
    return nullptr;
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace pupilo
