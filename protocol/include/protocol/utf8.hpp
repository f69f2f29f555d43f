#pragma once
// UTF-8 text helpers shared by the agent and the student app.
//
// Text from the hub, the student app, files and the network may hold any
// bytes. Every helper here reads such bytes the same way: a well-formed
// sequence is one character (Unicode scalar value); each maximal ill-formed
// subpart counts as one character and, where text is produced, becomes
// U+FFFD. So counting, cutting and cleaning always agree with each other.

#include <cstddef>
#include <string>
#include <string_view>

namespace lab::proto {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// One step of decoding: a scalar value, or an ill-formed subpart when `valid`
// is false. `length` is at least 1 for non-empty input.
struct Utf8Char {
  char32_t value;
  std::size_t length;
  bool valid;
};

// Decodes the sequence at the start of `s` (not empty). An ill-formed start
// yields its maximal subpart, the longest prefix that could still have begun
// a well-formed sequence, so "E2 82 41" is one bad character then "A".
Utf8Char utf8_decode_one(std::string_view s);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool utf8_valid(std::string_view bytes);

// Number of characters in `text`.
std::size_t utf8_char_count(std::string_view text);

// The longest prefix of `text` holding at most `max_chars` characters. Never
// ends inside a well-formed sequence.
std::string_view utf8_truncate_chars(std::string_view text, std::size_t max_chars);

// `bytes` as well-formed UTF-8: every ill-formed subpart becomes U+FFFD.
std::string utf8_sanitize(std::string_view bytes);

// `text` without Unicode white space (the White_Space property) at either end.
// Ill-formed bytes are not white space and stay.
std::string_view trim_unicode_ws(std::string_view text);

// True when `text` holds a Unicode white-space character anywhere.
bool contains_unicode_ws(std::string_view text);

// `text` made safe for one line of a log record or a terminal: ill-formed
// bytes become U+FFFD; control characters (C0, DEL, C1) and the line and
// paragraph separators U+2028/U+2029 and the bidirectional controls
// U+202A-U+202E and U+2066-U+2069 are escaped as \n, \r, \t or \u{hex}.
// Everything else, non-ASCII letters included, stays as it is.
std::string clean_for_log(std::string_view text);

}  // namespace lab::proto
