#include "system/crash.hpp"
#include "system/error.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>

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

TEST(ErrorReport, Layout) {
  EXPECT_EQ(error_report(Error("the service is not built yet")),
            "Error: the service is not built yet\n");
  EXPECT_EQ(error_report(Error("Is a directory").context("reading /etc/x.toml")),
            "Error: reading /etc/x.toml\n\nCaused by:\n    Is a directory\n");
  EXPECT_EQ(error_report(Error("inner").context("middle").context("outer")),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n");
  // Text from files or the network cannot break the report's lines.
  EXPECT_EQ(error_report(Error("lab \"x\"\n\x1b[31m")),
            "Error: lab \"x\"\\n\\u{1b}[31m\n");
}

}  // namespace
}  // namespace ostrel
