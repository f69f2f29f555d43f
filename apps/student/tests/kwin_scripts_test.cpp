#include "desktop/kwin_scripts.hpp"

#include <gtest/gtest.h>

namespace pupilo {
namespace {

TEST(KwinScripts, LockGuardGetsThePidTheLockTitleAndItsValue) {
  const std::string text = lock_guard_script(4242, "0a1b2c", std::chrono::milliseconds(1500));
  EXPECT_NE(text.find("var LOCK_PID = 4242;"), std::string::npos);
  EXPECT_NE(text.find("var LOCK_TITLE = \"Lab Control Lock\";"), std::string::npos);
  EXPECT_NE(text.find("var LOCK_TOKEN = \"0a1b2c\";"), std::string::npos);
  EXPECT_NE(text.find("var LOCK_REPORT_MS = 1500;"), std::string::npos);
  EXPECT_EQ(text.find("__LOCK_"), std::string::npos);
  EXPECT_NE(kwin_front_app_script().find("\"ActiveWindow\""), std::string::npos);
}

}  // namespace
}  // namespace pupilo
