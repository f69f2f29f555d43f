#include "apps/agent_state.hpp"

#include <utility>

#include "common/log.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kTarget = "ostrel::session";
constexpr std::uint64_t kPowerNoticeMs = 30'000;

}  // namespace

std::shared_ptr<AgentState> new_agent_state(AgentState::WallClock wall_ms) {
  return std::make_shared<AgentState>(std::move(wall_ms));
}

void drop_app(StateLock& held, std::uint64_t app_id) {
  auto it = held->apps.find(app_id);
  if (it == held->apps.end()) return;
  lab::log::warn(kTarget, {{"app", app_id}}, "student app is not keeping up; dropping it");
  AppSession gone = std::move(it->second);
  held->apps.erase(it);
  if (gone.hang_up) gone.hang_up();
}

std::vector<AppInfo> AgentState::list_apps() {
  StateLock held = lock();
  std::vector<AppInfo> out;
  out.reserve(held->apps.size());
  for (const auto& [id, app] : held->apps) out.push_back(app.info);
  return out;
}

bool AgentState::status_changed(const proto::SessionStatus& a, const proto::SessionStatus& b) {
  // Every field counts; a power notice is equal when its action and time are.
  return !(a == b);
}

void AgentState::push_status(StateLock& held) {
  auto frame = proto::encode_to_session(proto::to_session::Status{held->status});
  if (!frame) {
    // Only an oversized text can get here; the apps keep the last status they
    // had rather than the agent going down.
    lab::log::warn(kTarget, "status not sent to the student apps: {}", frame.error());
    return;
  }
  queue_to_session(held, std::make_shared<const std::string>(std::move(*frame)));
}

void AgentState::queue_to_session(StateLock& held, const SharedFrame& frame) {
  std::vector<std::uint64_t> behind;
  for (auto& [id, app] : held->apps) {
    SharedFrame copy = frame;
    if (app.frames.try_push(copy) != TryPush::Ok) behind.push_back(id);
  }
  for (std::uint64_t id : behind) drop_app(held, id);
}

void AgentState::set_lab(std::optional<std::string> name) {
  change_status([&](proto::SessionStatus& s) { s.lab = std::move(name); });
}

void AgentState::set_hand(std::optional<RaisedHand> hand) {
  change_status([&](proto::SessionStatus& s) {
    s.hand_raised = hand.has_value();
    s.hand_note = hand ? std::move(hand->note) : std::nullopt;
  });
}

void AgentState::set_power_notice(proto::PowerOp op) {
  const std::uint64_t at = wall_ms_() + kPowerNoticeMs;
  change_status([&](proto::SessionStatus& s) { s.power = proto::PowerNotice{op, at}; });
}

void AgentState::set_web_state(bool internet_off, std::vector<std::string> blocked) {
  change_status([&](proto::SessionStatus& s) {
    s.internet_off = internet_off;
    s.blocked = std::move(blocked);
  });
}

void AgentState::set_presenting(std::optional<proto::PresentMode> mode) {
  StateLock held = lock();
  if (!mode) held->slide.reset();
  if (held->status.presenting == mode) return;
  held->status.presenting = mode;
  push_status(held);
}

void AgentState::relay_slide(std::string_view slide_bytes) {
  StateLock held = lock();
  if (!held->status.presenting) return;
  auto frame = proto::write_shared_frame(proto::FrameKind::Slide, slide_bytes);
  if (!frame) {
    lab::log::warn(kTarget, "picture of the teacher's screen too large; dropped");
    return;
  }
  std::vector<std::uint64_t> behind;
  for (auto& [id, app] : held->apps) {
    if (!app.info.slides) continue;
    SharedFrame copy = *frame;
    if (app.frames.try_push(copy) != TryPush::Ok) behind.push_back(id);
  }
  for (std::uint64_t id : behind) drop_app(held, id);
  held->slide = std::move(*frame);
}

void AgentState::forward_input(std::vector<proto::InputEvent> events) {
  StateLock held = lock();
  if (!held->status.controlled) return;
  auto frame = proto::encode_to_session(proto::to_session::Input{std::move(events)});
  if (!frame) {
    lab::log::warn(kTarget, "input not sent to the student apps: {}", frame.error());
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(*frame));
  for (auto& [id, app] : held->apps) {
    if (!app.info.control) continue;
    SharedFrame copy = shared;
    (void)app.frames.try_push(copy);  // a full queue loses this input only
  }
}

}  // namespace ostrel
