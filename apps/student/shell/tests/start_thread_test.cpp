#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "shell/start_thread.hpp"

namespace pupilo::shell {
namespace {

TEST(StartThread, WorkRunsOnItsOwnThreadWithTheAskedStack) {
  std::size_t stack = 0;
  std::thread::id where;
  auto r = run_on_thread_with_stack(std::size_t{8} * 1024 * 1024, [&] {
    where = std::this_thread::get_id();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(r.ok());
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(StartThread, ImpossibleStackIsAnError) {
  bool ran = false;
  auto r = run_on_thread_with_stack(1, [&] { ran = true; });
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pupilo::shell
