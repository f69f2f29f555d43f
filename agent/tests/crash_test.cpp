#include "system/crash.hpp"
#include "system/error.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace ostrel {
namespace {

void log_to_stderr(const char* filter) {
  lab::log::Options o;
  o.fd = 2;
  o.filter = lab::log::Filter::from_directives(filter);
  o.colour = false;
  lab::log::init(o);
}

TEST(CrashDeathTest, ReportsPayloadAndLocation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        log_to_stderr("info");
        crash("the queue went backwards");
      },
      "ERROR ostreld: crashed: the queue went backwards location=[^ ]*crash_test.cpp:[0-9]+:[0-9]+"
      "\n(.|\n)*ostreld crashed at [^ ]*crash_test.cpp:[0-9]+:[0-9]+: the queue went backwards\n");
}

TEST(CrashDeathTest, PayloadThatIsNotTextGivesAnEmptyText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        log_to_stderr("info");
        install_panic_hook();
        std::thread([] { throw 42; }).join();
      },
      "ERROR ostreld: crashed:  location=<unknown>\n(.|\n)*ostreld crashed at <unknown>: \n");
}

TEST(CrashDeathTest, UncaughtExceptionCarriesItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        log_to_stderr("off");
        install_panic_hook();
        std::thread([] { throw std::runtime_error("bad\nstate"); }).join();
      },
      "^ostreld crashed at <unknown>: bad\\\\nstate\n");
}

// The report goes through a pipe that a slow reader drains while signals keep
// interrupting the writer: the whole line still arrives.
TEST(CrashDeathTest, ReportSurvivesInterruptedWrites) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log_to_stderr("off");
        int p[2];
        if (::pipe(p) != 0) std::_Exit(2);
        const int saved = ::dup(2);
        ::dup2(p[1], 2);
        ::close(p[1]);
        std::string got;
        std::thread reader([&] {
          char buf[4096];
          ssize_t n;
          while ((n = ::read(p[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        });
        struct sigaction quiet {};
        quiet.sa_handler = [](int) {};
        ::sigaction(SIGUSR1, &quiet, nullptr);  // no SA_RESTART: writes end with EINTR
        std::atomic<bool> done{false};
        const pthread_t writer = ::pthread_self();
        std::thread pest([&] {
          while (!done) ::pthread_kill(writer, SIGUSR1);
        });
        const std::string payload(1 << 20, 'p');
        panic_hook(CrashInfo{"x.cpp:1:2", payload});
        done = true;
        pest.join();
        ::dup2(saved, 2);  // the pipe's last writing end closes: the reader sees its end
        reader.join();
        std::_Exit(got == "ostreld crashed at x.cpp:1:2: " + payload + "\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A spawned task that lets an exception escape crashes the agent, naming
// where the task was spawned; nothing is dropped silently.
TEST(CrashDeathTest, TaskExceptionIsACrashWhereItWasSpawned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        log_to_stderr("info");
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            []() -> boost::asio::awaitable<int> {
              throw std::runtime_error("the task broke");
              co_return 1;
            },
            report_crash());
        io.run();
      },
      "ERROR ostreld: crashed: the task broke location=[^ ]*crash_test.cpp:[0-9]+:[0-9]+\n"
      "(.|\n)*ostreld crashed at [^ ]*crash_test.cpp:[0-9]+:[0-9]+: the task broke\n");
}

TEST(ErrorReport, Layout) {
  EXPECT_EQ(error_report(Error("the service is not built yet")),
            "Error: the service is not built yet\n");
  EXPECT_EQ(error_report(Error("Is a directory").context("reading /etc/x.toml")),
            "Error: reading /etc/x.toml\n\nCaused by:\n    Is a directory\n");
  EXPECT_EQ(error_report(Error("inner").context("middle").context("outer")),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n");
  // The message's own lines stay lines; other control characters are escaped, and a
  // cause is always one line.
  EXPECT_EQ(error_report(Error("lab \"x\"\n\x1b[31m")), "Error: lab \"x\"\n\\u{1b}[31m\n");
  EXPECT_EQ(error_report(Error("a\nb").context("outer")),
            "Error: outer\n\nCaused by:\n    a\\nb\n");
}

}  // namespace
}  // namespace ostrel
