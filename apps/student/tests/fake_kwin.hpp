#pragma once
// A stand-in for KWin's scripting interface on the test's private bus: it owns
// org.kde.KWin, records every call and answers as told.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.hpp"

namespace pupilo::test {

struct FakeKwinBehaviour {
  std::optional<std::int32_t> script_id = 7;  // none: loadScript fails
  bool runs_on_new_path = true;               // /Scripting/Script{id}
  bool runs_on_old_path = false;              // /{id}
  bool script_loaded = true;                  // isScriptLoaded
};

class FakeKwin {
 public:
  using Behaviour = FakeKwinBehaviour;

  explicit FakeKwin(Behaviour behaviour = {});
  ~FakeKwin();
  FakeKwin(const FakeKwin&) = delete;
  FakeKwin& operator=(const FakeKwin&) = delete;

  // Sends `message` from KWin's own connection, as a script's callDBus does,
  // without waiting for an answer.
  void send(dbus::Message message);

  void set(Behaviour behaviour);
  // Every call so far, as "member arg arg" or "run PATH".
  std::vector<std::string> calls() const;
  std::size_t count(std::string_view call) const;
  // The unique bus name of the last caller.
  std::string last_caller() const;
  void clear();

 private:
  bool handle(const dbus::Message& call, dbus::Connection& connection);

  mutable std::mutex mutex_;
  Behaviour behaviour_;
  std::vector<std::string> calls_;
  std::string last_caller_;
  std::deque<dbus::Message> outgoing_;
  dbus::Connection connection_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pupilo::test
