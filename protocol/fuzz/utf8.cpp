// The UTF-8 helpers on arbitrary bytes: what they produce is well-formed and
// they agree with each other on where characters begin and end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/utf8.hpp"

using namespace lab::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t chars = utf8_char_count(bytes);
  const std::string clean = utf8_sanitize(bytes);
  if (!utf8_valid(clean) || utf8_char_count(clean) != chars) __builtin_trap();
  if (utf8_valid(bytes) != (clean == bytes)) __builtin_trap();

  const std::size_t n = size == 0 ? 0 : data[0] % (chars + 2);
  const std::string_view cut = utf8_truncate_chars(bytes, n);
  if (!bytes.starts_with(cut) || utf8_char_count(cut) != std::min(n, chars)) __builtin_trap();
  if (utf8_sanitize(cut) != utf8_truncate_chars(clean, n)) __builtin_trap();

  const std::string_view trimmed = trim_unicode_ws(bytes);
  if (trim_unicode_ws(trimmed) != trimmed) __builtin_trap();

  const std::string line = clean_for_log(bytes);
  if (!utf8_valid(line)) __builtin_trap();
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) __builtin_trap();
  }
  return 0;
}
