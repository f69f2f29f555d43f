#include "system/root.hpp"

#include "system/text_files.hpp"

namespace ostrel {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool effective_uid_is_root(std::string_view status_text) {
  while (!status_text.empty()) {
    const std::size_t end = status_text.find('\n');
    std::string_view line = status_text.substr(0, end);
    status_text = end == std::string_view::npos ? std::string_view() : status_text.substr(end + 1);
    if (!line.starts_with("Uid:")) continue;
    // Items split at white space: "Uid:", the real id, the effective id, ...
    int item = 0;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      if (i == line.size()) break;
      std::size_t j = i;
      while (j < line.size() && !is_space(line[j])) ++j;
      if (item == 2) return line.substr(i, j - i) == "0";
      ++item;
      i = j;
    }
    return false;
  }
  return false;
}

bool running_as_root(const std::filesystem::path& status) {
  auto text = read_file_bytes(status);
  return text && effective_uid_is_root(*text);
}

}  // namespace ostrel
