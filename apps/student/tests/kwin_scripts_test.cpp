#include "desktop/kwin_scripts.hpp"

#include <gtest/gtest.h>

namespace pupilo {
namespace {

TEST(KwinScripts, LockGuardGetsThePidAndTheLockTitle) {
  const std::string text = lock_guard_script(4242);
  EXPECT_NE(text.find("var LOCK_PID = 4242;"), std::string::npos);
  EXPECT_NE(text.find("var LOCK_TITLE = \"Lab Control Lock\";"), std::string::npos);
  EXPECT_EQ(text.find("__LOCK_"), std::string::npos);
  EXPECT_NE(kwin_front_app_script().find("\"ActiveWindow\""), std::string::npos);
}

}  // namespace
}  // namespace pupilo
