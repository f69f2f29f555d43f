#include "protocol/utf8.hpp"

#include <cstdint>

#include <fmt/core.h>

namespace lab::proto {
namespace {

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Char utf8_decode_one(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;         // continuation bytes after the lead
  unsigned char lo = 0x80;  // allowed range of the second byte
  unsigned char hi = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 1, false};  // a stray continuation byte, C0, C1 or F5..FF
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return {0, i, false};
    const auto b = static_cast<unsigned char>(s[i]);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) return {0, i, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, i, true};
}

namespace {

bool is_unicode_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character that ends `s`, or 0. Steps back over at
// most three continuation bytes to the lead and decodes from there.
std::size_t trailing_ws_length(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(s[n - back]);
    if (is_continuation(b)) continue;
    const Utf8Char d = utf8_decode_one(s.substr(n - back));
    return d.valid && d.length == back && is_unicode_ws(d.value) ? back : 0;
  }
  return 0;
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
  while (!bytes.empty()) {
    const Utf8Char d = utf8_decode_one(bytes);
    if (!d.valid) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    // ASCII needs no decoding; most text here is mostly ASCII.
    if (static_cast<unsigned char>(text[0]) < 0x80) {
      text.remove_prefix(1);
    } else {
      text.remove_prefix(utf8_decode_one(text).length);
    }
    ++count;
  }
  return count;
}

std::string_view utf8_truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    pos += utf8_decode_one(text.substr(pos)).length;
  }
  return text.substr(0, pos);
}

std::string utf8_sanitize(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Char d = utf8_decode_one(bytes);
    if (d.valid) {
      out.append(bytes.data(), d.length);
    } else {
      out.append(REPLACEMENT_CHARACTER);
    }
    bytes.remove_prefix(d.length);
  }
  return out;
}

std::string_view trim_unicode_ws(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char d = utf8_decode_one(text);
    if (!d.valid || !is_unicode_ws(d.value)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    const std::size_t n = trailing_ws_length(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

bool contains_unicode_ws(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char d = utf8_decode_one(text);
    if (d.valid && is_unicode_ws(d.value)) return true;
    text.remove_prefix(d.length);
  }
  return false;
}

std::string clean_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Char d = utf8_decode_one(text);
    if (!d.valid) {
      out.append(REPLACEMENT_CHARACTER);
    } else if (d.value == '\n') {
      out.append("\\n");
    } else if (d.value == '\r') {
      out.append("\\r");
    } else if (d.value == '\t') {
      out.append("\\t");
    } else if (d.value < 0x20 || (d.value >= 0x7F && d.value <= 0x9F) || d.value == 0x2028 ||
               d.value == 0x2029 || (d.value >= 0x202A && d.value <= 0x202E) ||
               (d.value >= 0x2066 && d.value <= 0x2069)) {
      // Line breaks end a record; the bidirectional embeddings, overrides
      // and isolates could show a record's text in another order.
      out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.value)));
    } else {
      out.append(text.data(), d.length);
    }
    text.remove_prefix(d.length);
  }
  return out;
}

}  // namespace lab::proto
