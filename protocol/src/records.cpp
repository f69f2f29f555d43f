#include "protocol/records.hpp"

#include <cstdlib>

#include <fmt/core.h>

#include "protocol/utf8.hpp"

namespace lab::proto {

std::string present_mode_log(std::optional<PresentMode> mode) {
  if (!mode) return "None";
  return *mode == PresentMode::FullScreen ? "Some(FullScreen)" : "Some(Window)";
}

std::optional<std::uint16_t> key_scan_code(std::string_view name) {
  for (const KeyCode& key : KEY_CODES) {
    if (key.name == name) return key.scan_code;
  }
  return std::nullopt;
}

namespace {

// Why one event is refused, or none.
std::optional<std::string> check_event(const InputEvent& event) {
  if (const auto* move = std::get_if<input::Move>(&event)) {
    if (move->x > MAX_POINTER_POS || move->y > MAX_POINTER_POS) {
      return "pointer outside the screen";
    }
  } else if (const auto* wheel = std::get_if<input::Wheel>(&event)) {
    if (std::abs(int{wheel->dx}) > MAX_WHEEL_STEP || std::abs(int{wheel->dy}) > MAX_WHEEL_STEP) {
      return "wheel turned too far at once";
    }
  } else if (const auto* key = std::get_if<input::Key>(&event)) {
    if (!key_scan_code(key->code)) {
      return fmt::format("unknown key {}", utf8_truncate_chars(key->code, MAX_KEY_CODE_SHOWN));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<void, std::string> check_input_events(std::span<const InputEvent> events) {
  if (events.size() > MAX_INPUT_EVENTS) return fail(std::string("too many input events at once"));
  for (const InputEvent& event : events) {
    if (auto refusal = check_event(event)) return fail(std::move(*refusal));
  }
  return {};
}

}  // namespace lab::proto
