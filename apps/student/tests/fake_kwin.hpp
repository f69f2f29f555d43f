#pragma once
// A stand-in for KWin's scripting interface on the test's private bus: it owns
// org.kde.KWin, records every call and answers as told. A lock guard script it
// runs sends its value back to the app's service as the real one does, until
// its plugin name is unloaded or loaded again.

#include <atomic>
#include <chrono>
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

  // A running script that reports its value.
  struct Reporter {
    std::string plugin;
    std::string token;
    std::chrono::milliseconds every;
    std::chrono::steady_clock::time_point next;
  };
  void send_reports();

  mutable std::mutex mutex_;
  Behaviour behaviour_;
  std::vector<std::string> calls_;
  std::string loaded_path_, loaded_plugin_;  // of the last loadScript
  std::vector<Reporter> reporters_;
  std::string last_caller_;
  std::deque<dbus::Message> outgoing_;
  dbus::Connection connection_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pupilo::test
