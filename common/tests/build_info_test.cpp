#include "common/build_info.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

TEST(BuildInfo, VersionIsDotted) {
  std::string v = lab::lab_version();
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2);
}
