#pragma once
// Small pure helpers shared by the message code, the agent and the app.
// None keeps state; all are safe from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/result.hpp"

namespace lab::proto {

// Two lower-case hexadecimal digits per byte, no separators.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Longest text `hex_decode` takes, in bytes.
inline constexpr std::size_t MAX_HEX_TEXT = 8'192;

// The bytes of a text of hexadecimal digit pairs (either case), or none for
// an odd length, a text longer than MAX_HEX_TEXT or any other character.
std::optional<std::string> hex_decode(std::string_view text);

// 1 to 64 bytes, each an ASCII letter or digit, '.', '_' or '-'.
bool valid_id(std::string_view text);

// The wall clock in ms since the Unix epoch; 0 for a time before it.
std::uint64_t now_ms();
// The same reading of a given time, so callers with an injected clock agree.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

// Most characters a teacher's text (lock or message) may have.
inline constexpr std::size_t MAX_TEXT_CHARS = 500;

// Refuses a text of more than MAX_TEXT_CHARS characters (Unicode scalar
// values, not bytes) with "text is longer than 500 characters".
Result<void, std::string> check_text_length(std::string_view text);

// The non-empty texts of the pair, in order, joined by one space.
std::string join_parts(std::string_view first, std::string_view second);

}  // namespace lab::proto
