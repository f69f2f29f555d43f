#include "common/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using lab::log::Field;
using lab::log::Filter;
using lab::log::Level;

// 2024-05-01T10:20:30.123456Z
std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return system_clock::time_point(seconds(1714558830) + microseconds(123456));
}

std::string line(Level level, std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
  return lab::log::format_record({fixed_time(), level, target, message, fields}, false);
}

TEST(LogFormat, GoldenLines) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {line(Level::Info, "ostreld", "using /etc/pelgra-lab/agent.toml"),
       "2024-05-01T10:20:30.123456Z  INFO ostreld: using /etc/pelgra-lab/agent.toml\n"},
      {line(Level::Error, "ostreld", "crashed: boom", {{"location", "agent/src/x.cpp:12:5"}}),
       "2024-05-01T10:20:30.123456Z ERROR ostreld: crashed: boom location=agent/src/x.cpp:12:5\n"},
      {line(Level::Warn, "ostrel::watchdog", "could not start the student app: x",
            {{"user", "ana"}}),
       "2024-05-01T10:20:30.123456Z  WARN ostrel::watchdog: could not start the student app: x "
       "user=ana\n"},
      {line(Level::Debug, "pupilo_lib::link", "frame", {{"kind", 'J'}, {"bytes", 42}}),
       "2024-05-01T10:20:30.123456Z DEBUG pupilo_lib::link: frame kind=J bytes=42\n"},
      {line(Level::Trace, "ostrel", ""), "2024-05-01T10:20:30.123456Z TRACE ostrel: \n"},
      // Values a reader could not split are quoted.
      {line(Level::Info, "ostreld", "this PC",
            {{"hostname", "lab-01"},
             {"os", "Linux (Debian GNU/Linux 12)"},
             {"mac", ""},
             {"q", "say \"hi\""}}),
       "2024-05-01T10:20:30.123456Z  INFO ostreld: this PC hostname=lab-01 "
       "os=\"Linux (Debian GNU/Linux 12)\" mac=\"\" q=\"say \\\"hi\\\"\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogFormat, OutsideTextCannotBreakTheLine) {
  // A lab name from the network trying to forge a second record.
  const std::string forged = "Lab\n2024-05-01T10:20:30.123456Z ERROR ostreld: fake\r\x1b[2J";
  const std::string got = line(Level::Info, "ostrel", forged, {{"lab", forged}, {"bad", "\xff"}});
  EXPECT_EQ(got.find('\n'), got.size() - 1) << got;
  EXPECT_EQ(got.find('\r'), std::string::npos);
  EXPECT_EQ(got.find('\x1b'), std::string::npos);
  EXPECT_NE(got.find("Lab\\n2024"), std::string::npos) << got;
  EXPECT_NE(got.find("bad=\xEF\xBF\xBD"), std::string::npos) << got;
}

TEST(LogFormat, LongOutsideTextIsCutWithAMarker) {
  const std::size_t max = lab::log::MAX_TEXT_CHARS;
  const std::string at_bound(max, 'a');
  EXPECT_EQ(line(Level::Info, "ostrel", at_bound),
            "2024-05-01T10:20:30.123456Z  INFO ostrel: " + at_bound + "\n");

  // A whole hub message echoed in an error: 1.5 MB of two-byte characters.
  std::string huge;
  for (std::size_t i = 0; i < 750'000; ++i) huge += "\u00E9";
  const std::string got =
      line(Level::Warn, "ostrel", "unknown variant `" + huge + "`", {{"tag", huge}});
  std::string kept = "unknown variant `";
  const std::size_t prefix = kept.size();
  for (std::size_t i = 0; i < max - prefix; ++i) kept += "\u00E9";
  const std::size_t left_out = huge.size() + 18 - kept.size();
  EXPECT_EQ(got, "2024-05-01T10:20:30.123456Z  WARN ostrel: " + kept + "… [" +
                     std::to_string(left_out) + " more bytes cut] tag=\"" +
                     huge.substr(0, 2 * max) + "… [" + std::to_string(huge.size() - 2 * max) +
                     " more bytes cut]\"\n");
}

TEST(LogFormat, ColourMarksLevelWhenAsked) {
  const auto got = lab::log::format_record({fixed_time(), Level::Error, "ostreld", "x", {}}, true);
  EXPECT_NE(got.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << got;
}

TEST(LogFilter, Directives) {
  struct Case {
    const char* directives;  // nullptr: variable not set
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {nullptr, Level::Info, "ostreld", true},
      {nullptr, Level::Debug, "ostreld", false},
      {"", Level::Info, "ostrel", true},
      {"debug", Level::Debug, "ostrel::web", true},
      {"debug", Level::Trace, "ostrel::web", false},
      {"WARN", Level::Info, "ostreld", false},
      {"warn", Level::Warn, "ostreld", true},
      {"off", Level::Error, "ostreld", false},
      // Target directives cover the target and what lies below it at "::".
      {"ostrel::session=debug", Level::Debug, "ostrel::session", true},
      {"ostrel::session=debug", Level::Debug, "ostrel::session::x", true},
      {"ostrel::session=debug", Level::Debug, "ostrel::sessions", false},
      {"ostrel::session=debug", Level::Debug, "ostrel", false},
      {"ostrel::session=debug", Level::Info, "ostreld", true},
      {"ostrel=debug", Level::Debug, "ostreld", false},
      // The longest matching target wins, whatever the order.
      {"ostrel::web=error,ostrel=trace", Level::Warn, "ostrel::web", false},
      {"ostrel=trace,ostrel::web=error", Level::Trace, "ostrel::pair", true},
      {"error, ostrel::pair = debug", Level::Debug, "ostrel::pair", true},
      {"error, ostrel::pair = debug", Level::Warn, "ostreld", false},
      // One bad directive makes the whole filter "info".
      {"debug,loud", Level::Debug, "ostreld", false},
      {"debug,loud", Level::Info, "ostreld", true},
      {"error,ostrel=loud", Level::Info, "ostreld", true},
      {"error,=debug", Level::Info, "ostreld", true},
      {"error,ostrel", Level::Info, "ostreld", true},
      {"error,a b=debug", Level::Warn, "ostreld", true},
  };
  for (const auto& c : cases) {
    const auto f = Filter::from_directives(
        c.directives ? std::optional<std::string_view>(c.directives) : std::nullopt);
    EXPECT_EQ(f.allows(c.level, c.target), c.passes)
        << (c.directives ? c.directives : "(unset)") << " " << lab::log::level_name(c.level) << " "
        << c.target;
  }
}

// Reads back what went to a descriptor that log::init was pointed at.
class LogOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/log_test.XXXXXX";
    fd_ = ::mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
  }
  void TearDown() override {
    lab::log::init(lab::log::Options{});  // back to standard error before the file goes
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(LogOutput, FileGetsPlainLinesThatPassTheFilter) {
  lab::log::Options o;
  o.fd = fd_;
  o.filter = Filter::from_directives("ostrel::session=debug");
  lab::log::init(o);
  lab::log::info("ostreld", "starting {}", 1);
  lab::log::debug("ostrel::session", {{"pid", 123}}, "refused: {}", "two\nlines");
  lab::log::debug("ostrel::web", "not shown");
  const std::string out = contents();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find("  INFO ostreld: starting 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG ostrel::session: refused: two\\nlines pid=123\n"), std::string::npos)
      << out;
  EXPECT_TRUE(lab::log::enabled(Level::Debug, "ostrel::session"));
  EXPECT_FALSE(lab::log::enabled(Level::Debug, "ostrel::web"));
}

TEST_F(LogOutput, ConcurrentRecordsStayWholeLines) {
  lab::log::Options o;
  o.fd = fd_;
  lab::log::init(o);
  constexpr int threads = 8, per_thread = 100;
  const std::string body(3000, 'x');
  std::vector<std::thread> ts;
  ts.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) lab::log::info("ostrel", "{} {}", t, body);
    });
  }
  for (auto& t : ts) t.join();
  std::istringstream in(contents());
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    ++count;
    ASSERT_EQ(l.size(), 28 + 6 + 8 + 2 + body.size()) << l.substr(0, 80);
    ASSERT_TRUE(l.ends_with(body));
  }
  EXPECT_EQ(count, threads * per_thread);
}

TEST(LogTerminal, ColourExactlyWhenTheOutputIsATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  lab::log::Options o;
  o.fd = slave;
  lab::log::init(o);
  lab::log::warn("ostreld", "on a terminal");
  lab::log::init(lab::log::Options{});
  char buf[512];
  const ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string got(buf, static_cast<std::size_t>(n));
  EXPECT_NE(got.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << got;
  ::close(slave);
  ::close(master);
}

// A thread that is never joined (a power program's waiter, a picture thread) may write a
// record while the process exits, after the destructors of ordinary globals have run: the
// output it writes to must still be there.
TEST(LogDeathTest, AThreadMayWriteWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        lab::log::Options o;
        o.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        lab::log::init(o);
        std::atomic<int> written{0};
        std::thread([&written] {
          for (;;) {
            lab::log::info("ostrel", "still writing");
            written.fetch_add(1);
          }
        }).detach();
        while (written.load() < 100) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
