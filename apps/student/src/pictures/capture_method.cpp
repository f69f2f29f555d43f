#include "pictures/capture_method.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "common/log.hpp"
#include "core/text_rules.hpp"
#include "protocol/utf8.hpp"

namespace pupilo {

namespace {

constexpr std::string_view LOG_TARGET = "pupilo_lib::capture";

// The variable's value when it is set and valid UTF-8; empty otherwise.
std::string utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !lab::proto::utf8_valid(v)) return {};
  return v;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view program_name(CaptureMethod method) {
  switch (method) {
    case CaptureMethod::Spectacle: return "spectacle";
    case CaptureMethod::Grim: return "grim";
    case CaptureMethod::GnomeScreenshot: return "gnome-screenshot";
    case CaptureMethod::Import: return "import";
    case CaptureMethod::Kwin:
    case CaptureMethod::Gdi: break;
  }
  return {};
}

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    std::string candidate(folder);
    candidate += '/';
    candidate += program;
    if (is_regular_file(candidate)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string_view capture_method_name(CaptureMethod method) {
  switch (method) {
    case CaptureMethod::Kwin: return "kwin";
    case CaptureMethod::Spectacle: return "spectacle";
    case CaptureMethod::Grim: return "grim";
    case CaptureMethod::GnomeScreenshot: return "gnome-screenshot";
    case CaptureMethod::Import: return "import";
    case CaptureMethod::Gdi: return "gdi";
  }
  return "gdi";
}

DesktopSession desktop_session() {
  DesktopSession s;
  s.desktop = utf8_env("XDG_CURRENT_DESKTOP");
  if (std::getenv("WAYLAND_DISPLAY") != nullptr) {
    s.wayland = true;  // set at all counts, even empty
  } else {
    s.wayland = utf8_env("XDG_SESSION_TYPE") == "wayland";
  }
  return s;
}

std::vector<CaptureMethod> capture_candidates(std::string_view desktop, bool wayland) {
  const std::string lower = ascii_lowercase(desktop);
  std::vector<CaptureMethod> list;
  if (lower.find("kde") != std::string::npos) {
    list.push_back(CaptureMethod::Kwin);
    list.push_back(CaptureMethod::Spectacle);
  }
  if (lower.find("gnome") != std::string::npos) list.push_back(CaptureMethod::GnomeScreenshot);
  if (wayland) {
    list.push_back(CaptureMethod::Grim);
  } else {
    list.push_back(CaptureMethod::Import);
  }
  list.push_back(CaptureMethod::Spectacle);

  std::vector<CaptureMethod> unique;
  for (CaptureMethod m : list) {
    if (std::find(unique.begin(), unique.end(), m) == unique.end()) unique.push_back(m);
  }
  return unique;
}

bool is_kde() {
  return ascii_lowercase(utf8_env("XDG_CURRENT_DESKTOP")).find("kde") != std::string::npos;
}

bool method_available(CaptureMethod method) {
  switch (method) {
    case CaptureMethod::Kwin: return is_kde();
    case CaptureMethod::Gdi: return false;
    default: return on_path(program_name(method));
  }
}

std::optional<CaptureMethod> fallback_capture_method() {
  const DesktopSession s = desktop_session();
  for (CaptureMethod m : capture_candidates(s.desktop, s.wayland)) {
    if (m != CaptureMethod::Kwin && method_available(m)) return m;
  }
  return std::nullopt;
}

std::optional<CaptureMethod> detect_capture_method() {
  const DesktopSession s = desktop_session();
  std::optional<CaptureMethod> found;
  for (CaptureMethod m : capture_candidates(s.desktop, s.wayland)) {
    if (method_available(m)) {
      found = m;
      break;
    }
  }
  lab::log::info(LOG_TARGET,
                 {{"desktop", s.desktop},
                  {"wayland", s.wayland ? "true" : "false"},
                  {"tool", found ? std::string(capture_method_name(*found)) : "none"}},
                 "screen pictures");
  return found;
}

std::optional<CaptureMethod> CaptureMethodCell::get() {
  std::call_once(once_, [this] { detected_ = detect_capture_method(); });
  if (detected_ != CaptureMethod::Kwin) return detected_;
  if (!kwin_failed()) return CaptureMethod::Kwin;
  return fallback_capture_method();
}

CaptureMethodCell& process_capture_cell() {
  static auto* cell = new CaptureMethodCell();  // never freed: other threads may ask late
  return *cell;
}

std::optional<CaptureMethod> capture_method() { return process_capture_cell().get(); }

std::optional<std::string> capture_name_for_hello() {
  const auto m = capture_method();
  if (!m) return std::nullopt;
  return std::string(capture_method_name(*m));
}

}  // namespace pupilo
