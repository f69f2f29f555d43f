#include "commands/commands.hpp"

#include <limits>
#include <type_traits>

#include "common/log.hpp"
#include "protocol/helpers.hpp"
#include "protocol/session_messages.hpp"
#include "protocol/utf8.hpp"
#include "protocol/web.hpp"

namespace ostrel {
namespace {

namespace proto = lab::proto;
namespace action = proto::action;

constexpr std::string_view kTarget = "ostrel";
constexpr std::size_t kMaxManifestBytes = 4096;
constexpr std::size_t kMaxSignatureBytes = 200;
constexpr const char* kNoApp = "the student app is not running on this PC (is anyone logged in?)";

using Outcome = lab::Result<void, std::string>;

Outcome refuse(std::string text) { return lab::fail(std::move(text)); }

Outcome check_url(const std::string& url) {
  auto checked = proto::check_website_address(url);
  if (!checked) return refuse(std::move(checked).error());
  return {};
}

// Gives one encoded message to every connected app; refused when none is.
Outcome to_every_app(AgentState& state, const proto::ToSession& message) {
  StateLock held = state.lock();
  if (held->apps.empty()) return refuse(kNoApp);
  auto frame = proto::encode_to_session(message);
  if (!frame) return refuse(std::move(frame).error());
  AgentState::queue_to_session(held, std::make_shared<const std::string>(std::move(*frame)));
  return {};
}

Outcome show_message(PcControl& control, const std::string& text) {
  StateLock held = control.state->lock();
  if (held->apps.empty()) return refuse(kNoApp);
  const std::uint64_t count = ++held->message_count;
  const std::uint64_t now = control.now_wall();
  auto frame = proto::encode_to_session(
      proto::to_session::Message{fmt::format("{}-{}", now, count), text, now});
  if (!frame) return refuse(std::move(frame).error());
  AgentState::queue_to_session(held, std::make_shared<const std::string>(std::move(*frame)));
  return {};
}

Outcome perform(CommandLink& link, PcControl& control, const proto::Action& act,
                const UpdateStarter* update) {
  return std::visit(
      [&](const auto& a) -> Outcome {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::Lock>) {
          std::optional<std::string> message;
          if (a.message && !proto::trim_unicode_ws(*a.message).empty()) message = a.message;
          control.state->change_status([&](proto::SessionStatus& s) {
            s.locked = true;
            s.lock_message = std::move(message);
            s.blank = a.blank;
          });
          return {};
        } else if constexpr (std::is_same_v<A, action::Unlock>) {
          control.state->change_status([](proto::SessionStatus& s) {
            s.locked = false;
            s.lock_message.reset();
            s.blank = false;
          });
          return {};
        } else if constexpr (std::is_same_v<A, action::Message>) {
          return show_message(control, a.text);
        } else if constexpr (std::is_same_v<A, action::OpenUrl>) {
          return to_every_app(*control.state, proto::to_session::OpenUrl{a.url});
        } else if constexpr (std::is_same_v<A, action::Power>) {
          return start_power(control, a.op);
        } else if constexpr (std::is_same_v<A, action::CancelPower>) {
          cancel_power(control);
          return {};
        } else if constexpr (std::is_same_v<A, action::LowerHand>) {
          if (link.hand) link.hand->reset();
          control.state->set_hand(std::nullopt);
          return {};
        } else if constexpr (std::is_same_v<A, action::Internet>) {
          if (!control.web) return refuse("internet rules are not available on this PC");
          if (auto done = control.web->set_internet(control, a.on); !done) return done;
          control.internet_off = !a.on;
          control.state->set_web_state(control.internet_off, control.blocked);
          return {};
        } else if constexpr (std::is_same_v<A, action::BlockSites>) {
          if (!control.web) return refuse("website blocking is not available on this PC");
          if (auto done = control.web->block_sites(control, a.sites); !done) return done;
          control.blocked = a.sites;
          control.state->set_web_state(control.internet_off, control.blocked);
          return {};
        } else {
          static_assert(std::is_same_v<A, action::Update>);
          if (!update || !*update || !link.hub) {
            return refuse("this PC does not take updates from the hub");
          }
          return (*update)(a, *link.hub);
        }
      },
      act);
}

}  // namespace

std::uint64_t PcControl::now_wall() const { return wall_ms ? wall_ms() : proto::now_ms(); }

std::chrono::steady_clock::time_point PcControl::now_monotonic() const {
  return monotonic ? monotonic() : std::chrono::steady_clock::now();
}

PcControl make_pc_control(std::shared_ptr<AgentState> state, bool enable_power) {
  PcControl control;
  control.state = std::move(state);
  control.enable_power = enable_power;
  auto stats = SystemStats::open();
  if (stats) {
    control.stats = std::move(*stats);
  } else {
    lab::log::warn("ostrel::system", "system stats unavailable: {}", stats.error());
  }
  return control;
}

std::int64_t clock_offset_ms(std::uint64_t hub_time, std::uint64_t local_ms) {
  const __int128 diff = static_cast<__int128>(hub_time) - static_cast<__int128>(local_ms);
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (diff > hi) return hi;
  if (diff < lo) return lo;
  return static_cast<std::int64_t>(diff);
}

std::uint64_t command_age_ms(std::uint64_t local_ms, std::int64_t hub_clock_offset,
                             std::uint64_t issued_at) {
  // 128-bit arithmetic: neither a clock near the top of its range nor any
  // offset can overflow.
  __int128 now = static_cast<__int128>(local_ms) + hub_clock_offset;
  if (now < 0) now = 0;
  const __int128 issued = issued_at;
  if (issued >= now) return 0;
  const __int128 age = now - issued;
  constexpr __int128 max = std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(age > max ? max : age);
}

lab::Result<void, std::string> check_action(const proto::Action& act) {
  return std::visit(
      [](const auto& a) -> Outcome {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::Lock>) {
          if (a.message) return proto::check_text_length(*a.message);
          return {};
        } else if constexpr (std::is_same_v<A, action::Message>) {
          if (proto::trim_unicode_ws(a.text).empty()) return refuse("message is empty");
          return proto::check_text_length(a.text);
        } else if constexpr (std::is_same_v<A, action::OpenUrl>) {
          return check_url(a.url);
        } else if constexpr (std::is_same_v<A, action::BlockSites>) {
          return proto::normalize_sites(a.sites);
        } else if constexpr (std::is_same_v<A, action::Update>) {
          if (a.manifest.size() > kMaxManifestBytes || a.signature.size() > kMaxSignatureBytes) {
            return refuse("update is too large to be a manifest");
          }
          return {};
        } else {
          return {};
        }
      },
      act);
}

std::vector<proto::AgentMessage> execute_command(CommandLink link, PcControl& control,
                                                 proto::Command command,
                                                 const UpdateStarter* update) {
  Outcome outcome;
  if (command_age_ms(control.now_wall(), link.hub_clock_offset, command.issued_at) >
      MAX_COMMAND_AGE_MS) {
    outcome = refuse("command expired before it arrived");
  } else if (!control.state) {
    outcome = refuse("the agent has no state to act on");
  } else {
    outcome = check_action(command.action);
    if (outcome) outcome = perform(link, control, command.action, update);
  }

  const std::string name(proto::action_name(command.action));
  if (outcome) {
    lab::log::info(kTarget, {{"action", name}, {"id", command.id}}, "command done");
  } else {
    lab::log::warn(kTarget, {{"action", name}, {"id", command.id}}, "command failed: {}",
                   outcome.error());
  }

  std::vector<proto::AgentMessage> replies;
  proto::CommandAck ack{std::move(command.id), outcome.ok(), std::nullopt};
  if (!outcome) ack.error = outcome.error();
  replies.push_back(proto::agent_msg::Ack{std::move(ack)});
  if (std::holds_alternative<action::LowerHand>(command.action)) {
    replies.push_back(proto::agent_msg::HandLowered{});
  }
  replies.push_back(build_state_report(control));
  return replies;
}

}  // namespace ostrel
