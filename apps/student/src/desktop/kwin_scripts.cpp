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

std::string_view script_service(std::string_view service) {
  return is_unique_bus_name(service) ? service : std::string_view();
}

}  // namespace

bool is_unique_bus_name(std::string_view name) {
  // ':' then elements of [A-Za-z0-9_-] parted by dots, as the bus gives them.
  if (name.size() < 2 || name.size() > 255 || name.front() != ':') return false;
  bool element_empty = true;
  for (const char c : name.substr(1)) {
    if (c == '.') {
      if (element_empty) return false;
      element_empty = true;
      continue;
    }
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!fits) return false;
    element_empty = false;
  }
  return !element_empty;
}

std::string front_app_script(std::string_view service) {
  return replace_all(std::string(kwin_front_app_script()), "__APP_SERVICE__",
                     script_service(service));
}

std::string lock_guard_script(pid_t pid, std::string_view service, std::string_view token,
                              std::chrono::milliseconds report_every) {
  auto text =
      replace_all(std::string(kwin_lock_guard_script()), "__LOCK_PID__", std::to_string(pid));
  text = replace_all(std::move(text), "__LOCK_TITLE__", LOCK_WINDOW_TITLE);
  text = replace_all(std::move(text), "__LOCK_TOKEN__", token);
  text = replace_all(std::move(text), "__APP_SERVICE__", script_service(service));
  // QTimer takes an int.
  const auto ms = std::clamp<std::int64_t>(report_every.count(), 1, 3'600'000);
  return replace_all(std::move(text), "__LOCK_REPORT_MS__", std::to_string(ms));
}

}  // namespace pupilo
