#pragma once
// The labels of the app's windows, and the windows whose destruction was asked for but not
// yet carried out by the main loop. Every WindowHost keeps its windows in one of these (the
// shell its real ones, the tests' host its pretend ones), so all follow the same rule:
//
// A dying window keeps its label until the main loop really destroys it, but it is no
// longer listed or found. A window made under that label in the meantime is the dying one
// taken back, as it is, and its pending destruction is void. So an unlock followed by a
// lock in the same main-loop turn leaves working lock windows standing rather than finding
// none (and making nothing) or tearing them down and drawing fresh ones, which would
// uncover the screen while the new pages load.
//
// Header-only and free of GTK. Every method may be called from any thread.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pupilo {

enum class WindowClaim {
  Fresh,    // the label was free and now names the new value: make the window, or `forget` it
  Revived,  // a dying window of that label stays, with its old value; its destruction is void
  Taken,    // a live window already has the label
};

template <typename T = std::monostate>
class WindowRegistry {
 public:
  using Claim = WindowClaim;

  Claim claim(const std::string& label, T value = T{}) {
    std::lock_guard lock(mutex_);
    if (Entry* e = find(label)) {
      if (!e->dying) return Claim::Taken;
      e->dying = false;
      e->ticket = 0;
      return Claim::Revived;
    }
    entries_.push_back({label, std::move(value), false, 0});
    return Claim::Fresh;
  }

  // Live -> dying. The ticket goes with the queued destruction; none when the label was not
  // live.
  std::optional<std::uint64_t> release(const std::string& label) {
    std::lock_guard lock(mutex_);
    Entry* e = find(label);
    if (e == nullptr || e->dying) return std::nullopt;
    e->dying = true;
    e->ticket = next_ticket_++;
    return e->ticket;
  }

  // Run by the queued destruction: the label is dropped and its value returned for
  // destroying when the window is still dying under this ticket; nothing when it was taken
  // back (or went away by itself) in the meantime.
  std::optional<T> finish(const std::string& label, std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    Entry* e = find(label);
    if (e == nullptr || !e->dying || e->ticket != ticket) return std::nullopt;
    T value = std::move(e->value);
    entries_.erase(entries_.begin() + (e - entries_.data()));
    return value;
  }

  // The window went away without `release` (closed by the student), or making it failed.
  void forget(const std::string& label) {
    forget_if(label, [](const T&) { return true; });
  }

  // As `forget`, only while the label still names a value that `same` accepts: a window
  // destroyed late must not take a newer window's label with it.
  template <typename Pred>
  void forget_if(const std::string& label, Pred same) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.label == label && same(e.value); });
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

  // The value under `label`, live or dying (a dying window still exists).
  std::optional<T> get(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const Entry* e = find(label);
    return e != nullptr ? std::optional<T>(e->value) : std::nullopt;
  }

  // The first value, live or dying, that `pred` accepts.
  template <typename Pred>
  std::optional<T> find_value(Pred pred) const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (pred(e.value)) return e.value;
    }
    return std::nullopt;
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

  // Every value, dying ones included.
  std::vector<T> values() const {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.value);
    return out;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return entries_.empty();
  }

  // Empties the registry; pending destructions then find nothing.
  std::vector<T> take_all() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    out.reserve(entries_.size());
    for (Entry& e : entries_) out.push_back(std::move(e.value));
    entries_.clear();
    return out;
  }

 private:
  struct Entry {
    std::string label;
    T value;
    bool dying = false;
    std::uint64_t ticket = 0;
  };

  Entry* find(const std::string& label) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.label == label; });
    return it == entries_.end() ? nullptr : &*it;
  }
  const Entry* find(const std::string& label) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.label == label; });
    return it == entries_.end() ? nullptr : &*it;
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace pupilo
