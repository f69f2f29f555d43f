// The D-Bus layer against a private bus daemon.

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "bus/dbus.hpp"
#include "private_bus.hpp"

namespace pupilo {
namespace {

using namespace std::chrono_literals;
using dbus::Arg;
using dbus::Connection;
using dbus::Message;

constexpr const char* kName = "org.pelgra.Test18";

dbus::Connection open() {
  auto c = Connection::open_session();
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return std::move(*c);
}

Message call_to(const std::string& member, const std::string& path = "/Obj") {
  return Message::method_call(kName, path, "org.pelgra.Test", member);
}

// Echo sends its arguments back; Fail answers with an error; Pipe writes
// "hi" into the descriptor it gets; Silent never answers.
bool test_handler(const Message& call, Connection& c) {
  if (call.member() == "Echo") {
    auto reply = Message::method_return(call);
    for (auto& a : call.args()) {
      if (!std::holds_alternative<dbus::UnixFd>(a)) {
        EXPECT_TRUE(reply.append(a));
      }
    }
    c.send(reply);
  } else if (call.member() == "Fail") {
    c.send(Message::error_reply(call, "org.pelgra.Test.Error", "it went wrong"));
  } else if (call.member() == "Pipe") {
    auto args = call.args();
    auto* fd = std::get_if<dbus::UnixFd>(&args.at(0));
    EXPECT_NE(fd, nullptr);
    if (fd != nullptr) {
      EXPECT_EQ(::write(fd->get(), "hi", 2), 2);
    }
    auto reply = Message::method_return(call);
    reply.append(Arg(call.path()));
    c.send(reply);
  }
  return true;
}

TEST(DBus, CallsCarryEveryArgumentTypeBothWays) {
  test::PrivateBus bus;
  test::FakeService service(kName, test_handler);
  auto c = open();

  auto m = call_to("Echo");
  dbus::VarDict dict{{"include-cursor", false},
                     {"width", std::uint32_t{1920}},
                     {"signed", std::int32_t{-3}},
                     {"name", std::string("x")}};
  ASSERT_TRUE(m.append(Arg(std::string("héllo"))));
  ASSERT_TRUE(m.append(Arg(true)));
  ASSERT_TRUE(m.append(Arg(std::int32_t{-7})));
  ASSERT_TRUE(m.append(Arg(std::uint32_t{7})));
  ASSERT_TRUE(m.append(Arg(dict)));
  auto reply = c.call(m, 5s);
  ASSERT_TRUE(reply.ok()) << reply.error();
  auto args = reply->args();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(std::get<std::string>(args[0]), "héllo");
  EXPECT_EQ(std::get<bool>(args[1]), true);
  EXPECT_EQ(std::get<std::int32_t>(args[2]), -7);
  EXPECT_EQ(std::get<std::uint32_t>(args[3]), 7u);
  const auto& back = std::get<dbus::VarDict>(args[4]);
  EXPECT_EQ(back, dict);
  // A signed value is not an unsigned one: callers that need a u32 see the difference.
  EXPECT_TRUE(std::holds_alternative<std::int32_t>(*dbus::find(back, "signed")));
  EXPECT_EQ(dbus::find(back, "stride"), nullptr);
}

TEST(DBus, PassesADescriptor) {
  test::PrivateBus bus;
  test::FakeService service(kName, test_handler);
  auto c = open();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto m = call_to("Pipe", "/Some/Path");
  ASSERT_TRUE(m.append(Arg(dbus::UnixFd(fds[1]))));
  auto reply = c.call(m, 5s);
  ::close(fds[1]);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(std::get<std::string>(reply->args().at(0)), "/Some/Path");
  char buf[8] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 2);  // the service's copy is closed: no more data
  EXPECT_EQ(std::string(buf, 2), "hi");
  ::close(fds[0]);
}

TEST(DBus, FailedCallsGiveTheErrorText) {
  test::PrivateBus bus;
  test::FakeService service(kName, test_handler);
  auto c = open();

  auto failed = c.call(call_to("Fail"), 5s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "it went wrong");

  auto start = std::chrono::steady_clock::now();
  auto silent = c.call(call_to("Silent"), 200ms);
  ASSERT_FALSE(silent.ok());
  EXPECT_FALSE(silent.error().empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  auto nobody =
      c.call(Message::method_call("org.pelgra.Nobody18", "/", "org.pelgra.Test", "Echo"), 5s);
  ASSERT_FALSE(nobody.ok());
  EXPECT_NE(nobody.error().find("org.pelgra.Nobody18"), std::string::npos) << nobody.error();

  // An object path made from a negative number is no object path.
  EXPECT_FALSE(call_to("Echo", "/-1"));
  auto bad = c.call(call_to("Echo", "/-1"), 1s);
  EXPECT_FALSE(bad.ok());
  // Text that is not UTF-8 is refused, not sent.
  auto m = call_to("Echo");
  EXPECT_FALSE(m.append(Arg(std::string("\xff"))));
}

TEST(DBus, RequestNameReportsTheBusCode) {
  test::PrivateBus bus;
  auto first = open();
  auto second = open();
  auto a = first.request_name(kName, 0, 5s);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, 1u);  // primary owner
  auto again = first.request_name(kName, 2, 5s);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 4u);  // already owner
  auto b = second.request_name(kName, 2, 5s);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, 2u);  // the owner does not allow replacement: in queue
  auto invalid = second.request_name("not a name", 2, 5s);
  EXPECT_FALSE(invalid.ok());
}

TEST(DBus, ServesCallsInOrderAndAnswersOnlyThoseThatWantAnAnswer) {
  test::PrivateBus bus;
  auto server = open();
  ASSERT_EQ(*server.request_name(kName, 2, 5s), 1u);
  auto client = open();

  // Sent before the server reads: all are waiting in its queue.
  auto quiet = call_to("First");
  quiet.set_no_reply();
  ASSERT_TRUE(client.send(quiet));
  ASSERT_TRUE(client.send(call_to("Second", "/Elsewhere")));
  ASSERT_TRUE(client.send(call_to("Stop")));
  client.flush();

  std::vector<std::string> seen;
  auto result = server.serve(
      [&](const Message& call, Connection& c) {
        seen.push_back(call.member() + " " + call.path() +
                       (call.no_reply_expected() ? " quiet" : ""));
        if (!call.no_reply_expected()) c.send(Message::method_return(call));
        return call.member() != "Stop";
      },
      5s);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"First /Obj quiet", "Second /Elsewhere", "Stop /Obj"}));
}

TEST(DBus, ServingEndsWithAnErrorWhenTheBusGoes) {
  test::PrivateBus bus;
  auto server = open();
  bus.stop();
  auto result = server.serve([](const Message&, Connection&) { return true; }, 5s);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(server.connected());
}

TEST(DBus, OpeningGivesUpOnABusThatNeverAnswers) {
  using Stuck = test::SilentBus::Stuck;
  for (auto stuck : {Stuck::Answering, Stuck::Connecting}) {
    for (auto use : {dbus::Use::Serve, dbus::Use::Calls}) {
      SCOPED_TRACE(fmt::format("stuck {} use {}", static_cast<int>(stuck), static_cast<int>(use)));
      test::SilentBus bus(stuck);
      const auto start = std::chrono::steady_clock::now();
      auto c = Connection::open_session(use, 300ms);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error(), "the session bus did not answer within 300 ms");
      // Connected, then nothing came back; or never connected.
      if (stuck == Stuck::Answering) {
        EXPECT_TRUE(test::wait_until([&] { return bus.taken() == 1; }));
      }
      EXPECT_EQ(bus.taken(), stuck == Stuck::Answering ? 1 : 0);
      EXPECT_GE(took, 250ms);
      EXPECT_LT(took, 3s);
    }
  }
}

TEST(DBus, ACallsOnlyConnectionDropsWhatItDidNotAskFor) {
  test::PrivateBus bus;
  test::FakeService service(kName, test_handler);
  auto opened = Connection::open_session(dbus::Use::Calls);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto calls = std::move(*opened);
  const std::size_t before = test::open_descriptors();

  // Another program of the session sends calls that carry descriptors.
  auto other = open();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  for (int i = 0; i < 200; ++i) {
    auto m = Message::method_call(calls.unique_name(), "/", "org.pelgra.Flood", "Take");
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(m.append(Arg(dbus::UnixFd(fds[0]))));
    m.set_no_reply();
    ASSERT_TRUE(other.send(m));
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // Answered only once the bus has passed on every message before it.
  ASSERT_TRUE(other.call(call_to("Echo"), 5s).ok());

  for (int i = 0; i < 3; ++i) {
    auto reply = calls.call(call_to("Echo"), 5s);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_LE(test::open_descriptors(), before + 4);
  }
  EXPECT_TRUE(calls.connected());
}

TEST(DBus, NoSessionBusIsAnError) {
  test::EnvGuard env{
      {"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/pupilo-18-bus")}};
  auto c = Connection::open_session();
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(c.error().empty());
}

}  // namespace
}  // namespace pupilo
