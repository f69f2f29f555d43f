#include "shell/start_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <system_error>

namespace pupilo::shell {

namespace {

void* run_work(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

lab::Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return lab::fail(std::system_category().message(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, run_work, &work);
  pthread_attr_destroy(&attr);
  if (rc != 0) return lab::fail(std::system_category().message(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace pupilo::shell
