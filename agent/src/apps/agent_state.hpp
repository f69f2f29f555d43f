#pragma once
// The one piece of state the agent's tasks share: the status every connected
// student app shows, the connected apps with their queues, file shares waiting
// for an app or held by one, the last slide, the last screen picture, the app
// in front and the picture settings. One mutex guards all of it.
//
// The rule that shapes it: a status is pushed only when it changed, and
// pushing never waits. An app that cannot keep up is dropped rather than
// slowing the hub session or the other apps down. Nothing here waits for a
// socket, a timer or a full queue while the mutex is held.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/bounded_queue.hpp"
#include "protocol/frames.hpp"
#include "protocol/helpers.hpp"
#include "protocol/records.hpp"
#include "protocol/session_messages.hpp"

namespace ostrel {

namespace proto = lab::proto;
using proto::SharedFrame;

// What an app said in its hello, and who runs it.
struct AppInfo {
  std::string version;              // cleaned and cut by the connection
  std::optional<std::string> user;  // the user name of the connecting process
  std::optional<std::string> capture;
  std::uint32_t uid = 0;
  bool slides = false;
  bool files = false;
  bool control = false;
  bool operator==(const AppInfo&) const = default;
};

// The latest valid screen picture from an app.
struct AppPicture {
  std::chrono::steady_clock::time_point received;
  std::string bytes;
  std::uint64_t at = 0;  // the app's time of the picture, ms since the Unix epoch
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  proto::ImageFormat format = proto::ImageFormat::Jpeg;
};

// A file share fetched from the hub and staged on disk: file i of `files`
// lies in `dir` under the name i.
struct FetchedShare {
  std::string share_id;
  std::string from;
  std::vector<proto::FileOffer> files;
  std::filesystem::path dir;
  bool operator==(const FetchedShare&) const = default;
};

// A share handed to an app and not answered yet.
struct HeldShare {
  std::uint64_t app = 0;
  FetchedShare share;
};

// The application in front on the student's desktop, and which app said so.
struct ActiveApp {
  std::uint64_t app = 0;
  std::string name;
  bool operator==(const ActiveApp&) const = default;
};

inline constexpr std::size_t FRAME_QUEUE_CAPACITY = 32;
inline constexpr std::size_t SHARE_QUEUE_CAPACITY = 16;
inline constexpr std::size_t PIECE_QUEUE_CAPACITY = 4;

// One connected app. Removing it from `apps` drops both sending ends, which
// closes its queues.
struct AppSession {
  AppSession() = default;
  AppSession(AppSession&&) = default;
  AppSession& operator=(AppSession&&) = default;
  AppSession(const AppSession&) = delete;  // a copy would be one more sender

  AppInfo info;
  Sender<SharedFrame> frames;
  Sender<FetchedShare> shares;
  // Shuts the app's socket down, so that its connection ends (and gives its
  // slot and held shares back) even when the app itself hangs. Only called
  // with the mutex held while this entry is in `apps`.
  std::function<void()> hang_up;
};

// The fields under the mutex.
struct AgentStateData {
  proto::SessionStatus status;
  std::vector<FetchedShare> waiting_shares;
  SharedFrame slide;  // the whole S frame of the last slide; null when none
  std::optional<ActiveApp> active_app;
  std::optional<AppPicture> picture;
  std::map<std::uint64_t, AppSession> apps;
  std::unordered_map<std::string, HeldShare> held_shares;
  std::uint64_t next_app_id = 0;
  std::uint64_t message_count = 0;
  std::optional<proto::ThumbSettings> capture;
};

class AgentState;

// The mutex, held. Operations that must run with it held take one of these.
class StateLock {
 public:
  AgentStateData* operator->() const { return data_; }
  AgentStateData& operator*() const { return *data_; }

 private:
  friend class AgentState;
  StateLock(std::mutex& mutex, AgentStateData& data) : lock_(mutex), data_(&data) {}
  std::unique_lock<std::mutex> lock_;
  AgentStateData* data_;
};

// The raised hand as a setter takes it: a note, or none when given without.
struct RaisedHand {
  std::optional<std::string> note;
};

class AgentState {
 public:
  using WallClock = std::function<std::uint64_t()>;

  explicit AgentState(WallClock wall_ms = proto::now_ms) : wall_ms_(std::move(wall_ms)) {}
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  StateLock lock() { return StateLock(mutex_, data_); }

  // Copies of every connected app's info; no order is promised.
  std::vector<AppInfo> list_apps();

  // Setters: take the mutex, change their fields, and push the status only
  // when that changed it.
  void set_lab(std::optional<std::string> name);
  void set_hand(std::optional<RaisedHand> hand);  // none lowers it
  void set_power_notice(proto::PowerOp op);       // runs 30 s from now
  void set_web_state(bool internet_off, std::vector<std::string> blocked);
  // None also forgets the stored slide, even when nothing was presented.
  void set_presenting(std::optional<proto::PresentMode> mode);

  // The same pattern for the other writers of the status (lock, watch, power):
  // `change` edits the status under the mutex; it is pushed when it changed.
  template <typename F>
  void change_status(F&& change) {
    StateLock held = lock();
    proto::SessionStatus before = held->status;
    change(held->status);
    if (status_changed(held->status, before)) push_status(held);
  }

  // A slide of the teacher's screen (a checked S payload) to the apps that
  // show slides; kept for apps that connect later. Only while presenting.
  void relay_slide(std::string_view slide_bytes);

  // Remote input to the apps that apply it. Only while controlled; an app
  // whose queue is full misses this frame but stays connected.
  void forward_input(std::vector<proto::InputEvent> events);

  static bool status_changed(const proto::SessionStatus& a, const proto::SessionStatus& b);
  // Both run with the mutex held.
  static void push_status(StateLock& held);
  static void queue_to_session(StateLock& held, const SharedFrame& frame);

 private:
  std::mutex mutex_;
  AgentStateData data_;
  WallClock wall_ms_;
};

std::shared_ptr<AgentState> new_agent_state(AgentState::WallClock wall_ms = proto::now_ms);

// Removes an app that cannot take a frame: its queues close and its socket is
// shut down. Runs with the mutex held.
void drop_app(StateLock& held, std::uint64_t app_id);

}  // namespace ostrel
