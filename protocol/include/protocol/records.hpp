#pragma once
// Small records and unit enums shared by several messages of both links:
// power actions, present modes, mouse buttons, picture settings and the
// teacher's remote input events, with the check of a batch of input events.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/json_describe.hpp"
#include "protocol/result.hpp"

namespace lab::proto {

// A power action: "shutdown", "restart", "log_out".
enum class PowerOp : std::uint8_t { Shutdown, Restart, LogOut };
LAB_WIRE_ENUM(PowerOp, Shutdown, Restart, LogOut)

// How the teacher's screen is shown: "full_screen", "window".
enum class PresentMode : std::uint8_t { FullScreen, Window };
LAB_WIRE_ENUM(PresentMode, FullScreen, Window)

// "left", "middle", "right".
enum class MouseButton : std::uint8_t { Left, Middle, Right };
LAB_WIRE_ENUM(MouseButton, Left, Middle, Right)

// An optional present mode as log lines show it: "None", "Some(FullScreen)".
std::string present_mode_log(std::optional<PresentMode> mode);

// How often and how wide the PC's screen pictures are taken.
struct ThumbSettings {
  std::uint32_t every_ms = 0;
  std::uint16_t width = 0;
  bool operator==(const ThumbSettings&) const = default;
};
LAB_WIRE_STRUCT(ThumbSettings, every_ms, width)

// One remote keyboard or mouse event, tagged by "kind".
namespace input {

// Move the pointer to (x, y), in pixels.
struct Move {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const Move&) const = default;
};
LAB_WIRE_STRUCT(Move, x, y)

// Press (down) or release a mouse button.
struct Button {
  MouseButton button = MouseButton::Left;
  bool down = false;
  bool operator==(const Button&) const = default;
};
LAB_WIRE_STRUCT(Button, button, down)

// Turn the wheel by dx, dy.
struct Wheel {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  bool operator==(const Wheel&) const = default;
};
LAB_WIRE_STRUCT(Wheel, dx, dy)

// Press or release the key named `code` (a name of KEY_CODES).
struct Key {
  std::string code;
  bool down = false;
  bool operator==(const Key&) const = default;
};
LAB_WIRE_STRUCT(Key, code, down)

}  // namespace input

using InputEvent = std::variant<input::Move, input::Button, input::Wheel, input::Key>;
LAB_WIRE_UNION(InputEvent, "kind")

// Limits of one batch of input events.
inline constexpr std::size_t MAX_INPUT_EVENTS = 64;
inline constexpr std::uint16_t MAX_POINTER_POS = 10000;
inline constexpr int MAX_WHEEL_STEP = 2400;
inline constexpr std::size_t MAX_KEY_CODE_SHOWN = 32;  // characters of a code in an error

// A key name (the web's KeyboardEvent code) and its PC set-1 scan code; keys
// with the 0xE0 prefix hold 0xE000 plus their second byte.
struct KeyCode {
  std::string_view name;
  std::uint16_t scan_code;
};

// clang-format off
inline constexpr std::array<KeyCode, 104> KEY_CODES{{
    {"Escape", 0x01},         {"Digit1", 0x02},        {"Digit2", 0x03},
    {"Digit3", 0x04},         {"Digit4", 0x05},        {"Digit5", 0x06},
    {"Digit6", 0x07},         {"Digit7", 0x08},        {"Digit8", 0x09},
    {"Digit9", 0x0A},         {"Digit0", 0x0B},        {"Minus", 0x0C},
    {"Equal", 0x0D},          {"Backspace", 0x0E},     {"Tab", 0x0F},
    {"KeyQ", 0x10},           {"KeyW", 0x11},          {"KeyE", 0x12},
    {"KeyR", 0x13},           {"KeyT", 0x14},          {"KeyY", 0x15},
    {"KeyU", 0x16},           {"KeyI", 0x17},          {"KeyO", 0x18},
    {"KeyP", 0x19},           {"BracketLeft", 0x1A},   {"BracketRight", 0x1B},
    {"Enter", 0x1C},          {"ControlLeft", 0x1D},   {"KeyA", 0x1E},
    {"KeyS", 0x1F},           {"KeyD", 0x20},          {"KeyF", 0x21},
    {"KeyG", 0x22},           {"KeyH", 0x23},          {"KeyJ", 0x24},
    {"KeyK", 0x25},           {"KeyL", 0x26},          {"Semicolon", 0x27},
    {"Quote", 0x28},          {"Backquote", 0x29},     {"ShiftLeft", 0x2A},
    {"Backslash", 0x2B},      {"KeyZ", 0x2C},          {"KeyX", 0x2D},
    {"KeyC", 0x2E},           {"KeyV", 0x2F},          {"KeyB", 0x30},
    {"KeyN", 0x31},           {"KeyM", 0x32},          {"Comma", 0x33},
    {"Period", 0x34},         {"Slash", 0x35},         {"ShiftRight", 0x36},
    {"NumpadMultiply", 0x37}, {"AltLeft", 0x38},       {"Space", 0x39},
    {"CapsLock", 0x3A},       {"F1", 0x3B},            {"F2", 0x3C},
    {"F3", 0x3D},             {"F4", 0x3E},            {"F5", 0x3F},
    {"F6", 0x40},             {"F7", 0x41},            {"F8", 0x42},
    {"F9", 0x43},             {"F10", 0x44},           {"NumLock", 0x45},
    {"ScrollLock", 0x46},     {"Numpad7", 0x47},       {"Numpad8", 0x48},
    {"Numpad9", 0x49},        {"NumpadSubtract", 0x4A}, {"Numpad4", 0x4B},
    {"Numpad5", 0x4C},        {"Numpad6", 0x4D},       {"NumpadAdd", 0x4E},
    {"Numpad1", 0x4F},        {"Numpad2", 0x50},       {"Numpad3", 0x51},
    {"Numpad0", 0x52},        {"NumpadDecimal", 0x53}, {"IntlBackslash", 0x56},
    {"F11", 0x57},            {"F12", 0x58},           {"NumpadEnter", 0xE01C},
    {"ControlRight", 0xE01D}, {"NumpadDivide", 0xE035}, {"PrintScreen", 0xE037},
    {"AltRight", 0xE038},     {"Home", 0xE047},        {"ArrowUp", 0xE048},
    {"PageUp", 0xE049},       {"ArrowLeft", 0xE04B},   {"ArrowRight", 0xE04D},
    {"End", 0xE04F},          {"ArrowDown", 0xE050},   {"PageDown", 0xE051},
    {"Insert", 0xE052},       {"Delete", 0xE053},      {"MetaLeft", 0xE05B},
    {"MetaRight", 0xE05C},    {"ContextMenu", 0xE05D},
}};
// clang-format on

// The scan code of a key name, matched exactly (case matters, no aliases).
std::optional<std::uint16_t> key_scan_code(std::string_view name);

// Checks a batch of input events before any of them is applied: at most 64
// events, pointer positions up to 10000, wheel steps up to 2400 either way,
// key names from KEY_CODES. The first failure decides the error text.
Result<void, std::string> check_input_events(std::span<const InputEvent> events);

}  // namespace lab::proto
