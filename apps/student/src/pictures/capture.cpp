#include "pictures/capture.hpp"

#include <pthread.h>

#include <functional>
#include <memory>
#include <thread>

#include <fmt/core.h>

#include "bus/dbus.hpp"
#include "common/log.hpp"
#include "core/runtime_folder.hpp"
#include "protocol/helpers.hpp"

namespace pupilo {

namespace {

constexpr std::string_view kTarget = "pupilo_lib::capture";
constexpr int kLoggedFailures = 3;
constexpr std::size_t kPictureThreadStack = std::size_t{2} * 1024 * 1024;

// Starts `work` on a detached thread with a 2 MiB stack (the picture cycle needs little;
// std::thread would take the process's 8 MiB default). False when it cannot start.
bool start_detached(std::function<void()> work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kPictureThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* owned = new std::function<void()>(std::move(work));
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        (*fn)();
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete owned;
  return rc == 0;
}

using Clock = std::chrono::steady_clock;

}  // namespace

Capturer::Capturer(LinkQueue& link, CaptureMethodCell& methods, CaptureTiming timing)
    : link_(link), methods_(methods), timing_(timing) {}

Capturer::~Capturer() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  generation_.fetch_add(1);
  cv_.notify_all();
  cv_.wait(lock, [this] { return running_ == 0; });
}

int Capturer::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void Capturer::set_capture(std::optional<lab::proto::ThumbSettings> settings) {
  std::uint64_t g = 0;
  {
    std::lock_guard lock(mutex_);
    g = generation_.fetch_add(1) + 1;
  }
  cv_.notify_all();  // the retired thread's pause ends now
  if (!settings) return;
  auto method = methods_.get();
  if (!method) {
    lab::log::info(kTarget,
                   "the teacher's console shows this PC, but its screen cannot be pictured");
    return;
  }
  PictureJob job{g, settings->every_ms, settings->width, *method};
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  const bool started = start_detached([this, job] {
    run_capture(job);
    std::lock_guard lock(mutex_);
    --running_;
    cv_.notify_all();
  });
  if (!started) {
    lab::log::warn(kTarget, "cannot start the picture thread");
    std::lock_guard lock(mutex_);
    --running_;
    cv_.notify_all();
  }
}

bool Capturer::pause_until(const PictureJob& job, Clock::time_point until) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_until(lock, until, [&] { return closing_ || !current(job); });
}

bool Capturer::offer(const PictureJob& job, std::string frame) {
  std::lock_guard lock(mutex_);
  if (!current(job)) return false;
  link_.try_send(std::move(frame));  // a full or closed queue costs this picture only
  return true;
}

void Capturer::run_capture(PictureJob job) {
  if (!current(job)) return;
  CaptureMethod method = job.method;
  std::optional<dbus::Connection> bus;  // opened on the first KWin cycle, kept
  int failures = 0;
  std::optional<Clock::time_point> last_sent;
  for (;;) {
    const auto interval = std::max(
        std::chrono::milliseconds(job.every_ms),
        method == CaptureMethod::Kwin ? timing_.kwin_min_interval : timing_.tool_min_interval);
    const auto began = Clock::now();

    lab::Result<Picture> picture = lab::fail(std::string());
    if (method == CaptureMethod::Kwin) {
      if (bus && !bus->connected()) bus.reset();  // the bus dropped it: a new one, not a failure
      if (!bus) {
        auto opened = dbus::Connection::open_session(dbus::Use::Calls);
        if (opened)
          bus.emplace(std::move(*opened));
        else
          picture = lab::fail(std::move(opened).error());
      }
      if (bus) picture = kwin_capture(*bus, timing_.kwin);
    } else {
      auto folder = private_runtime_folder();
      picture = folder ? tool_capture(method, *folder, timing_.tool_time_limit)
                       : lab::fail(fmt::format("{}; not taking pictures", NO_RUNTIME_FOLDER));
    }
    lab::Result<EncodedPicture> encoded = picture ? encode_picture(std::move(*picture), job.width)
                                                  : lab::fail(std::move(picture).error());

    if (encoded) {
      // Cycles start an interval apart, but one capture may take much longer than the
      // next (a loaded PC): the picture waits until an interval after the last one.
      if (last_sent && !pause_until(job, *last_sent + interval)) return;
      encoded->at = lab::proto::now_ms();  // as it goes out, after any wait
      if (!offer(job, picture_frame(*encoded))) return;
      last_sent = Clock::now();
      failures = 0;
    } else if (method != CaptureMethod::Kwin) {
      if (++failures <= kLoggedFailures) {
        lab::log::warn(kTarget, {{"tool", capture_method_name(method)}},
                       "screen picture failed: {}", encoded.error());
      }
    } else {
      methods_.set_kwin_failed();
      bus.reset();
      auto fallback = fallback_capture_method();
      if (!fallback) {
        lab::log::warn(kTarget,
                       "KWin gave no picture ({}) and no other screenshot tool is installed",
                       encoded.error());
        return;
      }
      lab::log::warn(kTarget, "KWin gave no picture ({}); using {} from now on", encoded.error(),
                     capture_method_name(*fallback));
      method = *fallback;
      if (!current(job)) return;
      continue;  // at once, without a pause
    }

    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    const auto rest = failures > kLoggedFailures ? timing_.failure_pause
                                                 : std::max(interval - spent, timing_.min_sleep);
    if (!pause_until(job, Clock::now() + rest)) return;
  }
}

}  // namespace pupilo
