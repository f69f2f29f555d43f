#include "apps/session_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "session_harness.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeStudentApp;
using testing::LogCapture;
using testing::ScratchDir;
using testing::SessionAgent;

// A socket file as an earlier run leaves it: bound, then abandoned.
void leave_stale_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

SessionAgent::Options at(const fs::path& socket) {
  SessionAgent::Options o;
  o.socket = socket;
  return o;
}

TEST(SessionServer, TakesThePlaceOfWhatAnEarlierRunLeft) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> leave;
  };
  const std::vector<Case> cases = {
      {"stale socket", leave_stale_socket},
      {"regular file", [](const fs::path& p) { std::ofstream(p) << "junk"; }},
      {"nothing", [](const fs::path&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto socket = dir / "session.sock";
    c.leave(socket);
    SessionAgent agent(at(socket));
    ASSERT_FALSE(agent.failure()->has_value()) << **agent.failure();
    EXPECT_TRUE(fs::is_socket(socket));
    EXPECT_EQ(testing::file_mode(socket), 0666u);  // every local user may connect
    EXPECT_TRUE(agent.admitted_app().has_value());
  }
}

TEST(SessionServer, MakesMissingParentsAndLeavesExistingOnesAlone) {
  ScratchDir dir;
  const mode_t mask = ::umask(022);
  ::umask(mask);
  {
    SessionAgent agent(at(dir / "run" / "pelgra-lab" / "session.sock"));
    EXPECT_TRUE(fs::is_socket(dir / "run" / "pelgra-lab" / "session.sock"));
    EXPECT_EQ(testing::file_mode(dir / "run" / "pelgra-lab"), 0777u & ~mask);
  }
  fs::create_directory(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  SessionAgent agent(at(dir / "private" / "session.sock"));
  EXPECT_TRUE(fs::is_socket(dir / "private" / "session.sock"));
  EXPECT_EQ(testing::file_mode(dir / "private"), 0700u);
}

TEST(SessionServer, NameLengthLimitsForPathsAndAbstractNames) {
  ScratchDir dir;
  const auto padded = [&](std::size_t total) {
    std::string p = (dir / "").native();
    p += std::string(total - p.size(), 's');
    return fs::path(p);
  };
  const auto abstract = [](std::size_t bytes_after_nul) {
    std::string name(1, '\0');
    name += fmt::format("ostrel-{}-", ::getpid());
    name += std::string(bytes_after_nul - (name.size() - 1), 'a');
    return fs::path(name);
  };
  struct Case {
    fs::path socket;
    bool serves;
  };
  const std::vector<Case> cases = {
      {padded(107), true}, {padded(108), false}, {abstract(107), true}, {abstract(108), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket.native().size());
    SessionAgent agent(at(c.socket));
    if (c.serves) {
      EXPECT_FALSE(agent.failure()->has_value());
      EXPECT_TRUE(agent.admitted_app().has_value());
    } else {
      ASSERT_TRUE(agent.failure()->has_value());
      EXPECT_TRUE(agent.failure()->value().starts_with("listening on " + c.socket.native() + ": "));
    }
  }
}

TEST(SessionServer, AbstractNameTouchesNoFiles) {
  ScratchDir dir;
  const fs::path name = std::string(1, '\0') + (dir / "sub" / "session.sock").native();
  SessionAgent agent(at(name));
  EXPECT_TRUE(agent.admitted_app().has_value());
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(SessionServer, SetupFailureIsLoggedOnceAndTheAgentGoesOn) {
  LogCapture log;
  ScratchDir dir;
  testing::TestRuntime rt(1);
  auto events = app_event_channel(rt.executor());
  const fs::path too_long = dir / std::string(120, 'x');
  spawn_session_server(rt.executor(), too_long, new_agent_state(), SessionPeerSettings{},
                       std::move(events.sender));
  ASSERT_TRUE(log.wait_for("the student app cannot connect"));
  const auto lines = log.lines_with("the student app cannot connect");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(
          "ERROR ostreld: the student app cannot connect (listening on " + too_long.native() +
          ": a socket path has at most 107 bytes); lock screen, messages and websites will not show"),
      std::string::npos)
      << lines[0];
}

TEST(SessionServer, FileInPlaceOfTheParentFailsCreatingIt) {
  ScratchDir dir;
  dir.write("blocker", "x");
  SessionAgent agent(at(dir / "blocker" / "session.sock"));
  ASSERT_TRUE(agent.failure()->has_value());
  EXPECT_TRUE(
      agent.failure()->value().starts_with("creating " + (dir / "blocker").native() + ": "));
}

TEST(SessionServer, LogsWhereItWaitsAndWhetherItChecks) {
  ScratchDir dir;
  {
    LogCapture log;
    SessionAgent agent(at(dir / "a.sock"));
    ASSERT_TRUE(log.wait_for("waiting for the student app"));
    auto line = log.lines_with("waiting for the student app").at(0);
    EXPECT_NE(line.find("socket=" + (dir / "a.sock").native()), std::string::npos) << line;
    EXPECT_NE(line.find("checks=None"), std::string::npos) << line;
  }
  LogCapture log;
  auto options = at(dir / "b.sock");
  options.expected_app = dir / "pupilo";
  SessionAgent agent(options);
  ASSERT_TRUE(log.wait_for("waiting for the student app"));
  auto line = log.lines_with("waiting for the student app").at(0);
  EXPECT_NE(line.find("checks=\"Some(\\\"" + (dir / "pupilo").native() + "\\\")\""),
            std::string::npos)
      << line;
}

TEST(SessionServer, SeventeenthConnectionIsClosedAtOnceUntilOneEnds) {
  LogCapture log;
  SessionAgent agent;
  // Sixteen connections that have not said hello yet still count.
  std::vector<FakeStudentApp> open;
  for (int i = 0; i < 16; ++i) {
    auto app = FakeStudentApp::connect(agent.socket());
    ASSERT_TRUE(app);
    open.push_back(std::move(*app));
  }
  auto extra = FakeStudentApp::connect(agent.socket());
  ASSERT_TRUE(extra);
  EXPECT_TRUE(extra->closed_by_agent(2s));
  EXPECT_TRUE(log.wait_for("too many connections on the student app socket; refused one"));
  for (auto& app : open) EXPECT_TRUE(app.silent_for(0ms));  // nothing written to the others

  open.front().close();
  ASSERT_TRUE(log.wait_for("student app left"));
  auto next = FakeStudentApp::connect(agent.socket());
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->say_hello());
  EXPECT_TRUE(next->read_message().has_value());  // admitted: its status arrives
  EXPECT_EQ(log.count("too many connections"), 1u);
}

}  // namespace
}  // namespace ostrel
