#include "desktop/foreground.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <glib.h>

#include "common/log.hpp"
#include "common/process.hpp"
#include "core/session_codec.hpp"
#include "core/text_rules.hpp"
#include "protocol/utf8.hpp"

namespace pupilo {

namespace fs = std::filesystem;
using lab::proto::trim_unicode_ws;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

bool ignored(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  for (auto n : IGNORED_APP_NAMES) {
    if (lower == n) return true;
  }
  return false;
}

// The first character in upper case (full mapping: "ß" gives "SS"), the rest as it is.
std::string upper_first(std::string_view text) {
  const auto first = lab::proto::utf8_decode_one(text);
  const std::string head(text.substr(0, first.length));
  std::string out;
  if (first.valid) {
    gchar* up = g_utf8_strup(head.data(), static_cast<gssize>(head.size()));
    out = up;
    g_free(up);
  } else {
    out = head;
  }
  out.append(text.substr(first.length));
  return out;
}

std::string cut_name(std::string_view name) {
  return std::string(lab::proto::utf8_truncate_chars(name, MAX_APP_NAME_CHARS));
}

}  // namespace

std::vector<fs::path> desktop_entry_dirs_from(std::optional<std::string_view> data_home,
                                              std::optional<std::string_view> home,
                                              std::optional<std::string_view> data_dirs) {
  std::vector<fs::path> bases;
  if (data_home) {
    bases.emplace_back(std::string(*data_home));
  } else if (home) {
    bases.push_back(fs::path(std::string(*home)) / ".local/share");
  }
  std::string_view dirs = "/usr/local/share:/usr/share";
  if (data_dirs && !data_dirs->empty() && lab::proto::utf8_valid(*data_dirs)) dirs = *data_dirs;
  for (auto piece : split(dirs, ':')) bases.emplace_back(std::string(piece));
  bases.emplace_back("/var/lib/flatpak/exports/share");
  std::vector<fs::path> out;
  out.reserve(bases.size());
  for (auto& b : bases) out.push_back(b / "applications");
  return out;
}

std::vector<fs::path> desktop_entry_dirs() {
  auto data_home = env("XDG_DATA_HOME");
  auto home = env("HOME");
  auto data_dirs = env("XDG_DATA_DIRS");
  return desktop_entry_dirs_from(data_home, home, data_dirs);
}

std::optional<std::string> desktop_entry_name(std::string_view text) {
  bool in_entry = false;
  for (auto raw : split(text, '\n')) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const auto line = trim_unicode_ws(raw);
    if (line.empty()) continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (in_entry && line.starts_with("Name=")) {
      const auto value = trim_unicode_ws(line.substr(5));
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_desktop_entry(const fs::path& path) {
  // Without O_NONBLOCK opening a FIFO would wait for a writer; the checks go on
  // the opened file, since the name may be a link (flatpak's exports are).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) <= MAX_DESKTOP_ENTRY_BYTES) {
    std::string text;
    char buf[8192];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // A file that grows while it is read is held to the same limit.
      if (text.size() > MAX_DESKTOP_ENTRY_BYTES) {
        ok = false;
        break;
      }
    }
    if (ok && lab::proto::utf8_valid(text)) out = std::move(text);
  }
  ::close(fd);
  return out;
}

std::optional<std::string> app_display_name(std::string_view desktop_file,
                                            std::string_view window_class,
                                            const std::vector<fs::path>& folders) {
  std::string_view id = trim_unicode_ws(desktop_file);
  while (id.ends_with(".desktop")) id.remove_suffix(8);
  const std::string_view cls = trim_unicode_ws(window_class);
  if (ignored(id) || ignored(cls)) return std::nullopt;

  const std::string lower_cls = ascii_lowercase(cls);
  for (std::string_view candidate : {id, cls, std::string_view(lower_cls)}) {
    if (candidate.empty() || candidate.find('/') != std::string_view::npos) continue;
    const std::string file = std::string(candidate) + ".desktop";
    for (const auto& folder : folders) {
      auto text = read_desktop_entry(folder / file);
      if (!text) continue;
      if (auto name = desktop_entry_name(*text)) return cut_name(*name);
    }
  }

  std::string_view base = cls.empty() ? id : cls;
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) base.remove_prefix(dot + 1);
  if (base.empty()) return std::nullopt;
  return cut_name(upper_first(base));
}

void report_front_app(AppState& state, std::optional<std::string> name) {
  const bool changed = state.front_app.with([&](std::optional<std::string>& stored) {
    if (stored == name) return false;
    stored = name;
    return true;
  });
  if (!changed) return;
  lab::log::debug(FOREGROUND_TARGET,
                  {{"app", name ? fmt::format("Some({:?})", *name) : std::string("None")}},
                  "app in front");
  auto frame = encode_message(lab::proto::from_session::ActiveApp{std::move(name)});
  if (frame) state.link.try_send(std::move(*frame));
}

std::optional<std::string> run_xprop(const std::vector<std::string>& args) {
  lab::process::Command command{.program = "xprop", .args = args, .input = std::nullopt};
  auto out = lab::process::run(command);
  if (!out || !out->success()) return std::nullopt;
  return std::move(out->out);
}

std::optional<std::string> active_window_id(std::string_view xprop_output) {
  auto hash = xprop_output.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view piece = xprop_output.substr(hash + 1);
  piece = piece.substr(0, piece.find('#'));
  piece = trim_unicode_ws(piece.substr(0, piece.find(',')));
  if (!piece.starts_with("0x") || piece.size() > 18 || piece == "0x0") return std::nullopt;
  for (char c : piece.substr(2)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(piece);
}

std::optional<std::string> window_class_of(std::string_view xprop_output) {
  auto pieces = split(xprop_output, '"');
  // Quoted strings are the pieces at odd indexes; a trailing unclosed one counts too.
  if (pieces.size() < 2) return std::nullopt;
  const std::size_t last = pieces.size() % 2 == 0 ? pieces.size() - 1 : pieces.size() - 2;
  if (pieces[last].empty()) return std::nullopt;
  return std::string(pieces[last]);
}

std::optional<std::string> poll_front_app_x11(const std::vector<fs::path>& folders) {
  auto root = run_xprop({"-root", "-notype", "_NET_ACTIVE_WINDOW"});
  if (!root) return std::nullopt;
  auto id = active_window_id(*root);
  if (!id) return std::nullopt;
  auto wm_class = run_xprop({"-id", *id, "-notype", "WM_CLASS"});
  if (!wm_class) return std::nullopt;
  auto cls = window_class_of(*wm_class);
  if (!cls) return std::nullopt;
  return app_display_name("", *cls, folders);
}

void watch_front_app_x11(AppState& state, X11PollSettings settings) {
  const auto folders = desktop_entry_dirs();
  for (;;) {
    report_front_app(state, poll_front_app_x11(folders));
    std::this_thread::sleep_for(settings.every);
  }
}

DesktopEnv desktop_env_from_process() {
  return DesktopEnv{env("XDG_CURRENT_DESKTOP"), env("WAYLAND_DISPLAY"), env("XDG_SESSION_TYPE"),
                    env("DISPLAY"), env("PATH")};
}

namespace {

std::string desktop_name(const DesktopEnv& env) {
  if (!env.current_desktop || !lab::proto::utf8_valid(*env.current_desktop)) return {};
  return ascii_lowercase(*env.current_desktop);
}

bool xprop_on_path(std::string_view path) {
  for (auto folder : split(path, ':')) {
    std::error_code ec;
    if (fs::is_regular_file(fs::path(std::string(folder)) / "xprop", ec)) return true;
  }
  return false;
}

}  // namespace

bool is_kde(const DesktopEnv& env) { return desktop_name(env).find("kde") != std::string::npos; }

FrontAppChoice choose_front_app_source(const DesktopEnv& env) {
  FrontAppChoice choice;
  choice.desktop = desktop_name(env);
  choice.wayland =
      env.wayland_display.has_value() || env.session_type == std::optional<std::string>("wayland");
  if (choice.desktop.find("kde") != std::string::npos) {
    choice.source = FrontAppSource::KWin;
  } else if (!choice.wayland && env.display && env.path && xprop_on_path(*env.path)) {
    choice.source = FrontAppSource::X11;
  }
  return choice;
}

void start_front_app_source(AppState& state, const FrontAppChoice& choice) {
  switch (choice.source) {
    case FrontAppSource::KWin: lab::log::info(FOREGROUND_TARGET, "app in front: from KWin"); break;
    case FrontAppSource::X11:
      std::thread([&state] { watch_front_app_x11(state); }).detach();
      lab::log::info(FOREGROUND_TARGET, "app in front: from X11 (xprop)");
      break;
    case FrontAppSource::None:
      lab::log::info(FOREGROUND_TARGET, {{"desktop", choice.desktop}, {"wayland", choice.wayland}},
                     "this desktop cannot say which app is in front");
      break;
  }
}

}  // namespace pupilo
