#include "desktop/kwin_scripts.hpp"

#include <gtest/gtest.h>

namespace pupilo {
namespace {

TEST(KwinScripts, BothCallTheAppsConnectionTheLockGuardGetsThePidTheLockTitleAndItsValue) {
  const std::string text =
      lock_guard_script(4242, ":1.42", "0a1b2c", std::chrono::milliseconds(1500));
  EXPECT_NE(text.find("var APP_SERVICE = \":1.42\";"), std::string::npos);
  EXPECT_NE(text.find("var LOCK_PID = 4242;"), std::string::npos);
  EXPECT_NE(text.find("var LOCK_TITLE = \"Lab Control Lock\";"), std::string::npos);
  EXPECT_NE(text.find("var LOCK_TOKEN = \"0a1b2c\";"), std::string::npos);
  EXPECT_NE(text.find("var LOCK_REPORT_MS = 1500;"), std::string::npos);
  EXPECT_EQ(text.find("__"), std::string::npos);
  EXPECT_EQ(text.find("org.pelgra.Pupilo\", \"/Pupilo\""), std::string::npos);

  const std::string front = front_app_script(":1.42");
  EXPECT_NE(front.find("var APP_SERVICE = \":1.42\";"), std::string::npos);
  EXPECT_NE(front.find("\"ActiveWindow\""), std::string::npos);
  EXPECT_EQ(front.find("__"), std::string::npos);
}

TEST(KwinScripts, OnlyAUniqueBusNameGoesIntoAScript) {
  struct Case {
    const char* name;
    bool unique;
  };
  const Case cases[] = {
      {":1.42", true},     {":1.0", true},
      {":a-b_c.D9", true}, {"", false},
      {":", false},        {"org.pelgra.Pupilo", false},  // a well-known name: whoever asked first
      {":1..2", false},    {":1.", false},
      {":.1", false},      {":1.2\"; evil(); \"", false},
      {":1.2\\", false},   {":1.2\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_unique_bus_name(c.name), c.unique);
    const std::string script = front_app_script(c.name);
    EXPECT_NE(script.find(c.unique ? std::string("var APP_SERVICE = \"") + c.name + "\";"
                                   : std::string("var APP_SERVICE = \"\";")),
              std::string::npos);
  }
  EXPECT_FALSE(is_unique_bus_name(":" + std::string(255, 'a')));
}

}  // namespace
}  // namespace pupilo
