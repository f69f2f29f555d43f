#pragma once
// A teacher's console watching this PC: the watch settings the hub asked
// for, the picture timer, the capture settings given to the student apps,
// and the newest screen picture passed on to the hub.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/agent_state.hpp"
#include "protocol/records.hpp"

namespace ostrel {

using SteadyTime = std::chrono::steady_clock::time_point;

// Pictures are never timed faster than this, whatever the hub asks.
inline constexpr std::chrono::milliseconds MIN_PICTURE_PERIOD{100};
// A picture this old (whole seconds) is no longer the screen.
inline constexpr std::chrono::seconds PICTURE_MAX_AGE{6};

std::chrono::milliseconds picture_period(std::uint32_t every_ms);

// A periodic tick: the first one is due at once; a tick that is late does not
// make up for the ones it missed.
class PictureTimer {
 public:
  PictureTimer(std::chrono::milliseconds period, SteadyTime now) : period_(period), next_(now) {}
  std::chrono::milliseconds period() const { return period_; }
  SteadyTime next() const { return next_; }
  // The tick due at next() was taken at `now`.
  void take(SteadyTime now);

 private:
  std::chrono::milliseconds period_;
  SteadyTime next_;
};

// What the hub link keeps of the watching console; it outlives a session.
struct WatchState {
  std::optional<lab::proto::ThumbSettings> settings;
  bool live = false;
  bool controlled = false;                    // the gate for remote input
  std::optional<PictureTimer> picture_timer;  // only while watched
  std::uint64_t last_picture_hash = 0;
  bool picture_warned = false;  // the "not available yet" note, once per run
};

// 64-bit FNV-1a.
std::uint64_t fnv1a_64(std::string_view bytes);

// Applies the hub's watch request: control needs live and live needs
// pictures. A request equal to the current one does nothing at all.
void apply_watch(WatchState& watch, AgentState& state,
                 std::optional<lab::proto::ThumbSettings> thumbnails, bool live, bool control,
                 SteadyTime now = std::chrono::steady_clock::now());

// The binary message for the hub (a thumbnail frame: 15-byte header and the
// picture), or none when nobody watches, there is no fresh picture, it is
// refused, or it is the one sent last.
std::optional<std::string> picture_to_send(WatchState& watch, AgentState& state,
                                           SteadyTime now = std::chrono::steady_clock::now());

}  // namespace ostrel
