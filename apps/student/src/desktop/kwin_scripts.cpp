#include "desktop/kwin_scripts.hpp"

#include <algorithm>
#include <cstdint>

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

std::string lock_guard_script(pid_t pid, std::string_view token,
                              std::chrono::milliseconds report_every) {
  auto text =
      replace_all(std::string(kwin_lock_guard_script()), "__LOCK_PID__", std::to_string(pid));
  text = replace_all(std::move(text), "__LOCK_TITLE__", LOCK_WINDOW_TITLE);
  text = replace_all(std::move(text), "__LOCK_TOKEN__", token);
  // QTimer takes an int.
  const auto ms = std::clamp<std::int64_t>(report_every.count(), 1, 3'600'000);
  return replace_all(std::move(text), "__LOCK_REPORT_MS__", std::to_string(ms));
}

}  // namespace pupilo
