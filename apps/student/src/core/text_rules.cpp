#include "core/text_rules.hpp"

#include "protocol/utf8.hpp"

namespace pupilo {

CharAt char_at(std::string_view text, std::size_t pos) {
  const lab::proto::Utf8Char c = lab::proto::utf8_decode_one(text.substr(pos));
  return {c.valid ? c.value : INVALID_CHAR, c.length};
}

bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

namespace {
template <typename Pred>
bool any_char(std::string_view text, Pred pred) {
  for (std::size_t pos = 0; pos < text.size();) {
    const CharAt ch = char_at(text, pos);
    if (ch.code != INVALID_CHAR && pred(ch.code)) return true;
    pos += ch.length;
  }
  return false;
}
}  // namespace

bool contains_control_char(std::string_view text) { return any_char(text, is_control_char); }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

}  // namespace pupilo
