#include "files/file_names.hpp"

#include <fmt/core.h>

#include <array>

#include "core/text_rules.hpp"
#include "protocol/utf8.hpp"

namespace pupilo {

namespace {

constexpr std::array<std::string_view, 38> OPENABLE_EXTENSIONS = {
    "pdf",  "txt",  "rtf", "csv", "doc",  "docx", "xls", "xlsx", "ppt", "pptx",
    "ppsx", "odt",  "ods", "odp", "jpg",  "jpeg", "png", "gif",  "bmp", "webp",
    "tif",  "tiff", "mp3", "wav", "m4a",  "aac",  "ogg", "flac", "wma", "mp4",
    "m4v",  "mov",  "avi", "mkv", "webm", "wmv",  "mpg", "mpeg"};

bool replaced_in_names(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|': return true;
    default: return is_control_char(c);
  }
}

bool reserved_device_name(std::string_view name) {
  const std::string head = ascii_uppercase(name.substr(0, name.find('.')));
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) &&
         head[3] >= '0' && head[3] <= '9';
}

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a character.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t len = char_at(text, end).length;
    if (end + len > max_bytes) break;
    end += len;
  }
  return text.substr(0, end);
}

}  // namespace

bool offered_name_allowed(std::string_view name) {
  if (lab::proto::trim_unicode_ws(name).empty()) return false;
  if (lab::proto::utf8_char_count(name) > MAX_OFFERED_NAME_CHARS) return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (contains_control_char(name)) return false;
  return name != "." && name != "..";
}

bool has_trailing_dot_or_space(std::string_view text) {
  return !text.empty() && (text.back() == '.' || text.back() == ' ');
}

std::string clean_file_name(std::string_view name) {
  const std::string_view trimmed = lab::proto::trim_unicode_ws(name);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const CharAt ch = char_at(trimmed, pos);
    if (ch.code != INVALID_CHAR && replaced_in_names(ch.code)) {
      out += '_';
    } else {
      out.append(trimmed.substr(pos, ch.length));
    }
    pos += ch.length;
  }
  while (has_trailing_dot_or_space(out)) out.pop_back();
  if (out.empty()) out = "file";
  if (reserved_device_name(out)) out.insert(0, "_");
  return out;
}

NameParts split_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string candidate_file_name(const NameParts& parts, int attempt) {
  const std::string suffix = attempt <= 1 ? std::string() : fmt::format(" ({})", attempt);
  std::string_view stem = parts.stem;
  std::string_view ext = parts.extension;
  if (stem.size() + suffix.size() + ext.size() > MAX_NAME_BYTES) {
    // Keep at least one character of the stem; cut the extension only when
    // that alone does not fit.
    const std::size_t first = stem.empty() ? 0 : char_at(stem, 0).length;
    const std::size_t fixed = suffix.size() + ext.size();
    if (fixed + first <= MAX_NAME_BYTES) {
      stem = cut_to_bytes(stem, MAX_NAME_BYTES - fixed);
    } else {
      stem = stem.substr(0, first);
      ext = cut_to_bytes(ext, MAX_NAME_BYTES - suffix.size() - stem.size());
    }
  }
  std::string out;
  out.reserve(stem.size() + suffix.size() + ext.size());
  out.append(stem).append(suffix).append(ext);
  return out;
}

bool file_opens(std::string_view name) {
  if (name.find(':') != std::string_view::npos) return false;
  if (has_trailing_dot_or_space(name)) return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view known : OPENABLE_EXTENSIONS) {
    if (iequals_ascii(ext, known)) return true;
  }
  return false;
}

}  // namespace pupilo
