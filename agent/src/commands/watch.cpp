#include "commands/watch.hpp"

#include "common/log.hpp"
#include "protocol/frames.hpp"
#include "protocol/session_messages.hpp"

namespace ostrel {
namespace {

namespace proto = lab::proto;

constexpr std::string_view kTarget = "ostrel";

}  // namespace

std::chrono::milliseconds picture_period(std::uint32_t every_ms) {
  return std::max(std::chrono::milliseconds(every_ms), MIN_PICTURE_PERIOD);
}

void PictureTimer::take(SteadyTime now) {
  next_ += period_;
  if (next_ <= now) {
    // Skip the ticks that were missed: the next one is the first after now
    // on the same beat.
    const auto behind = now - next_;
    next_ += (behind / period_ + 1) * period_;
  }
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

void apply_watch(WatchState& watch, AgentState& state,
                 std::optional<proto::ThumbSettings> thumbnails, bool live, bool control,
                 SteadyTime now) {
  const bool watched = thumbnails.has_value();
  live = live && watched;
  const bool controlled = control && live;
  if (watch.settings == thumbnails && watch.live == live && watch.controlled == controlled) return;

  if (controlled != watch.controlled) {
    lab::log::info(kTarget, {{"control", controlled}}, "a teacher's control of this PC");
  }
  watch.settings = thumbnails;
  watch.live = live;
  watch.controlled = controlled;
  watch.last_picture_hash = 0;
  watch.picture_timer.reset();
  if (thumbnails) watch.picture_timer.emplace(picture_period(thumbnails->every_ms), now);

  {
    StateLock held = state.lock();
    const bool capture_changed = held->capture != thumbnails;
    if (capture_changed) {
      held->capture = thumbnails;
      if (!watched) held->picture.reset();
      auto frame = proto::encode_to_session(proto::to_session::Capture{thumbnails});
      if (frame) {
        AgentState::queue_to_session(held, std::make_shared<const std::string>(std::move(*frame)));
      } else {
        lab::log::warn(kTarget, "capture settings not sent to the student apps: {}", frame.error());
      }
    }
    proto::SessionStatus& s = held->status;
    if (capture_changed || s.watched != watched || s.live != live || s.controlled != controlled) {
      s.watched = watched;
      s.live = live;
      s.controlled = controlled;
      AgentState::push_status(held);
    }
  }

  if (thumbnails) {
    lab::log::info(
        kTarget, {{"every_ms", thumbnails->every_ms}, {"width", thumbnails->width}, {"live", live}},
        "teacher's console shows this PC; sending pictures");
  } else {
    lab::log::debug(kTarget, "no console shows this PC; pictures stopped");
  }
}

std::optional<std::string> picture_to_send(WatchState& watch, AgentState& state, SteadyTime now) {
  if (!watch.settings) return std::nullopt;
  std::optional<AppPicture> picture;
  {
    StateLock held = state.lock();
    if (const auto& held_picture = held->picture) {
      const auto age = now > held_picture->received ? now - held_picture->received
                                                    : SteadyTime::duration::zero();
      if (std::chrono::duration_cast<std::chrono::seconds>(age) < PICTURE_MAX_AGE) {
        picture = held_picture;  // copied, so the lock is not held for the rest
      }
    }
  }
  if (!picture) {
    if (!watch.picture_warned) {
      lab::log::info(kTarget, "screen pictures are not available on this PC yet (needs pupilo)");
      watch.picture_warned = true;
    }
    return std::nullopt;
  }
  if (auto ok =
          proto::check_picture(picture->width, picture->height, picture->format, picture->bytes);
      !ok) {
    lab::log::warn(kTarget, "picture not sent: {}", ok.error().message());
    return std::nullopt;
  }
  const std::uint64_t hash = fnv1a_64(picture->bytes);
  if (hash == watch.last_picture_hash) return std::nullopt;
  watch.last_picture_hash = hash;
  return proto::write_thumbnail(proto::ThumbnailFrame{picture->at, picture->width, picture->height,
                                                      picture->format, picture->bytes});
}

}  // namespace ostrel
