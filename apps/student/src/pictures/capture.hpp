#pragma once
// Screen pictures for the teacher's console: while the agent asks for them,
// a thread takes one picture per period (through KWin or a screenshot
// program), shrinks and encodes it and offers it to the link queue. A newer
// request or a stop retires the thread through a generation counter: its
// pause ends at once and a picture it was still taking is not sent. A KWin
// failure switches to the best screenshot program for good.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "pictures/capture_method.hpp"
#include "pictures/kwin_screenshot.hpp"
#include "pictures/screenshot_tool.hpp"
#include "protocol/records.hpp"

namespace pupilo {

struct CaptureTiming {
  std::chrono::milliseconds kwin_min_interval{100};
  std::chrono::milliseconds tool_min_interval{1500};
  std::chrono::milliseconds min_sleep{15};
  std::chrono::milliseconds failure_pause{std::chrono::seconds(30)};
  std::chrono::milliseconds tool_time_limit = TOOL_TIME_LIMIT;
  KwinTimes kwin;
};

// What one picture thread is given.
struct PictureJob {
  std::uint64_t generation = 0;
  std::uint32_t every_ms = 0;
  std::uint16_t width = 0;
  CaptureMethod method = CaptureMethod::Import;
};

class Capturer {
 public:
  Capturer(LinkQueue& link, CaptureMethodCell& methods, CaptureTiming timing = {});
  // Retires every thread and waits for them. The app's capturer lives as long
  // as the process, so only tests see this.
  ~Capturer();
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  // Starts a picture thread for these settings, or stops pictures (nullopt).
  // Never blocks.
  void set_capture(std::optional<lab::proto::ThumbSettings> settings);

  std::uint64_t generation() const { return generation_.load(); }
  // Picture threads still running.
  int running() const;

 private:
  void run_capture(PictureJob job);
  bool current(const PictureJob& job) const { return generation_.load() == job.generation; }
  // Sleeps until `until`; false, at once, when the job is retired meanwhile.
  bool pause_until(const PictureJob& job, std::chrono::steady_clock::time_point until);
  // Offers the frame to the link queue while the job is still the current one;
  // false when it is not.
  bool offer(const PictureJob& job, std::string frame);

  LinkQueue& link_;
  CaptureMethodCell& methods_;
  const CaptureTiming timing_;
  std::atomic<std::uint64_t> generation_{0};
  // Held to change the generation and to offer a picture, so no picture of a
  // retired job goes out once set_capture has returned.
  mutable std::mutex mutex_;
  std::condition_variable cv_;  // the generation changed, or a thread ended
  bool closing_ = false;
  int running_ = 0;
};

}  // namespace pupilo
