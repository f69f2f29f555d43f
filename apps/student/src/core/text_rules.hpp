#pragma once
// Character-level rules the app applies to text from the agent: white space,
// control characters, ASCII case. Text is UTF-8 that may be ill-formed; an
// ill-formed byte is never white space or a control character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pupilo {

// One character of `text` at `pos` (< text.size()): its code point, or
// INVALID_CHAR for an ill-formed sequence, and its length in bytes.
inline constexpr char32_t INVALID_CHAR = 0xFFFFFFFF;
struct CharAt {
  char32_t code;
  std::size_t length;
};
CharAt char_at(std::string_view text, std::size_t pos);

// C0 controls, DEL and the C1 controls (U+0080 to U+009F).
bool is_control_char(char32_t c);

bool contains_control_char(std::string_view text);

std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace pupilo
