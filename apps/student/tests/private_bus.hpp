#pragma once
// A private D-Bus daemon for one test, made the session bus of this process
// while it lives, and a fake service that answers calls on a thread of its own.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bus/dbus.hpp"
#include "test_support.hpp"

namespace pupilo::test {

class PrivateBus {
 public:
  // Session: the session bus of this process at once. Apart: only at
  // address(), for fakes that must be up before the code under test finds
  // the bus (see appear_at).
  enum class Made { Session, Apart };
  explicit PrivateBus(Made made = Made::Session);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // Makes the bus reachable at `socket` too, in one step: code that keeps
  // trying that address finds the bus with every fake already on it. An
  // earlier bus that appeared there is replaced, also in one step.
  void appear_at(const std::filesystem::path& socket) const;
  // Ends the daemon; every connection to it is lost.
  void stop();

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
  EnvGuard env_;
};

// A session bus that is stuck: a socket that takes every connection and never
// says a word, (a stopped daemon) one whose queue of new connections is full,
// so that connecting blocks, or one that lets a connection in, answers its
// Hello and then nothing more. Made the session bus of this process while it
// lives.
class SilentBus {
 public:
  enum class Stuck { Answering, Connecting, AfterHello };
  explicit SilentBus(Stuck stuck = Stuck::Answering);
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  const std::string& address() const { return address_; }
  // Connections taken so far.
  int taken() const { return taken_.load(); }

 private:
  TempDir dir_;
  std::string address_;
  int listener_ = -1;
  int queued_ = -1;  // the connection that fills the queue
  std::vector<int> accepted_;
  std::vector<std::thread> greeters_;  // AfterHello: one per connection
  std::atomic<int> taken_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  EnvGuard env_;
};

// A service that owns `name` on the session bus and hands every method call to
// `handler` on its own thread until it goes.
class FakeService {
 public:
  FakeService(const std::string& name, dbus::CallHandler handler);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

 private:
  dbus::Connection connection_;
  dbus::CallHandler handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The answer to a property's Get: the boolean as a variant (the layer itself
// sends no variants).
dbus::Message bool_property_reply(const dbus::Message& call, bool value);

}  // namespace pupilo::test
