#include "protocol/result.hpp"

#include <gtest/gtest.h>

namespace {

lab::Result<int> half(int n) {
  if (n % 2 != 0) return lab::fail(std::string("odd"));
  return n / 2;
}

TEST(Result, CarriesValueOrError) {
  auto a = half(4);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 2);
  auto b = half(3);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "odd");
  lab::Result<void> c;
  EXPECT_TRUE(c.ok());
  lab::Result<void> d = lab::fail("bad");
  EXPECT_EQ(d.error(), "bad");
}

}  // namespace
