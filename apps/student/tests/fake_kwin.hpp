#pragma once
// A stand-in for KWin's scripting interface on the test's private bus: it owns
// org.kde.KWin, records every call and answers as told. A lock guard script it
// runs sends its value back to the app's service as the real one does, until
// its plugin name is unloaded or loaded again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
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

  // On the session bus, or on the bus at `address`.
  explicit FakeKwin(Behaviour behaviour = {}, const std::string& address = {});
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
  // The app's service that the script running under `plugin` calls, as
  // written into it (empty: none, or no such script).
  std::string service_of(std::string_view plugin) const;
  // Sends `member` with `args` to the service of the script under `plugin`,
  // as that script's callDBus does; false when it calls nobody.
  bool call_from_script(std::string_view plugin, const std::string& member,
                        const std::vector<std::string>& args);
  void clear();

 private:
  bool handle(const dbus::Message& call, dbus::Connection& connection);

  // A running script that reports its value.
  struct Reporter {
    std::string plugin;
    std::string service;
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
  std::map<std::string, std::string, std::less<>> services_;  // plugin -> APP_SERVICE of its script
  std::string last_caller_;
  std::deque<dbus::Message> outgoing_;
  dbus::Connection connection_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pupilo::test
