#include "desktop/kwin_scripts.hpp"

#include "windows/windows.hpp"

namespace pupilo {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string lock_guard_script(pid_t pid) {
  auto text =
      replace_all(std::string(kwin_lock_guard_script()), "__LOCK_PID__", std::to_string(pid));
  return replace_all(std::move(text), "__LOCK_TITLE__", LOCK_WINDOW_TITLE);
}

}  // namespace pupilo
