#include "files/documents_folder.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pupilo {

namespace fs = std::filesystem;

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

namespace {

// The value between the double quotes, with backslash escapes resolved; none
// when the value is not one quoted string.
std::optional<std::string> quoted_value(std::string_view v) {
  if (v.size() < 2 || v.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if (c == '"') {
      // Only white space or a comment may follow the closing quote.
      const std::string_view rest = v.substr(i + 1);
      const auto tail = rest.find_first_not_of(" \t");
      if (tail != std::string_view::npos && rest[tail] != '#') return std::nullopt;
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

std::string_view trim_blanks(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::optional<std::string> read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  while (text.size() < (1u << 20)) {  // the file is a few lines; cap what is read
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<fs::path> documents_from_user_dirs(std::string_view text,
                                                 const std::optional<fs::path>& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    constexpr std::string_view KEY = "XDG_DOCUMENTS_DIR=";
    if (!line.starts_with(KEY)) continue;
    const auto value = quoted_value(line.substr(KEY.size()));
    if (!value) continue;
    if (*value == "$HOME" || *value == "$HOME/") {
      if (home) found = *home;
    } else if (value->starts_with("$HOME/")) {
      if (home) found = *home / value->substr(6);
    } else if (value->starts_with("/")) {
      found = fs::path(*value);
    }
  }
  return found;
}

std::optional<fs::path> documents_folder_from(const std::optional<fs::path>& home,
                                              const char* xdg_config_home) {
  fs::path config;
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
    config = xdg_config_home;
  } else if (home) {
    config = *home / ".config";
  }
  if (!config.empty()) {
    if (const auto text = read_small_file(config / "user-dirs.dirs")) {
      // An absolute entry needs no home; a "$HOME/..." one without a home gives nothing.
      if (auto docs = documents_from_user_dirs(*text, home)) return docs;
    }
  }
  return home;
}

std::optional<fs::path> documents_folder() {
  return documents_folder_from(home_folder(), std::getenv("XDG_CONFIG_HOME"));
}

}  // namespace pupilo
