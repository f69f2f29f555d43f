#pragma once
// What KWin itself says of its windows, asked through a script of the test's own that sends
// its answer to a bus name the test holds for the question. A native Wayland window cannot
// learn where it stands, and X11 tools see none of them: this is how the tests measure them.
// Needs the session bus of the KWin under test.

#include <unistd.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "src/bus/dbus.hpp"
#include "src/bus/kwin_interfaces.hpp"

namespace smoke {

struct KwinWindow {
  std::int64_t pid = 0;
  std::string caption;
  int x = 0, y = 0, width = 0, height = 0;  // the frame, decorations included
  // The client area; the frame's when KWin does not say.
  int client_x = 0, client_y = 0, client_width = 0, client_height = 0;
  bool active = false;
  bool full_screen = false;
  bool wants_input = true;
};

namespace detail {

// One line per window, its fields split by tabs (tabs and line breaks in a caption become
// spaces).
inline constexpr std::string_view kReportScript = R"JS(
var list = workspace.windowList !== undefined ? workspace.windowList() : workspace.clientList();
var active = workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient;
var lines = [];
function clean(v) { return String(v === undefined || v === null ? "" : v).replace(/[\t\n]/g, " "); }
for (var i = 0; i < list.length; i++) {
  var w = list[i];
  var f = w.frameGeometry;
  var c = w.clientGeometry !== undefined ? w.clientGeometry : f;
  lines.push([w.pid, clean(w.caption), f.x, f.y, f.width, f.height, c.x, c.y, c.width, c.height,
              w === active ? 1 : 0, w.fullScreen ? 1 : 0, w.wantsInput === false ? 0 : 1].join("\t"));
}
callDBus("{name}", "/", "{name}", "Windows", lines.join("\n"));
)JS";

inline std::optional<KwinWindow> parse_window(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
  if (f.size() != 13) return std::nullopt;
  auto num = [](const std::string& s) { return static_cast<int>(std::strtod(s.c_str(), nullptr)); };
  KwinWindow w;
  w.pid = std::strtoll(f[0].c_str(), nullptr, 10);
  w.caption = f[1];
  w.x = num(f[2]);
  w.y = num(f[3]);
  w.width = num(f[4]);
  w.height = num(f[5]);
  w.client_x = num(f[6]);
  w.client_y = num(f[7]);
  w.client_width = num(f[8]);
  w.client_height = num(f[9]);
  w.active = f[10] == "1";
  w.full_screen = f[11] == "1";
  w.wants_input = f[12] == "1";
  return w;
}

inline std::optional<std::int32_t> int_arg(const pupilo::dbus::Message& m) {
  auto args = m.args();
  if (args.empty()) return std::nullopt;
  if (const auto* v = std::get_if<std::int32_t>(&args[0])) return *v;
  return std::nullopt;
}

}  // namespace detail

// Every window KWin manages, or nothing when KWin did not answer within `limit`.
inline std::optional<std::vector<KwinWindow>> kwin_windows(
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  namespace dbus = pupilo::dbus;
  namespace kwin = pupilo::kwin;
  static int asked = 0;
  ++asked;
  auto connection = dbus::Connection::open_session();
  if (!connection) return std::nullopt;
  dbus::Connection& c = *connection;
  const std::string name = fmt::format("org.pelgra.LabTest.Windows{}x{}", ::getpid(), asked);
  auto owned = c.request_name(name, 4 /* do not queue */, limit);
  if (!owned || *owned != 1) return std::nullopt;

  const char* run = std::getenv("XDG_RUNTIME_DIR");
  const std::filesystem::path script = std::filesystem::path(run != nullptr ? run : "/tmp") /
                                       fmt::format("lab-test-windows-{}-{}.js", ::getpid(), asked);
  std::string text(detail::kReportScript);
  for (auto at = text.find("{name}"); at != std::string::npos; at = text.find("{name}"))
    text.replace(at, 6, name);
  std::ofstream(script) << text;
  const std::string plugin = fmt::format("lab-test-windows-{}-{}", ::getpid(), asked);

  auto scripting = [&](std::string_view member) {
    return dbus::Message::method_call(std::string(kwin::SERVICE), std::string(kwin::SCRIPTING_PATH),
                                      std::string(kwin::SCRIPTING_INTERFACE), std::string(member));
  };
  auto load = scripting(kwin::LOAD_SCRIPT);
  load.append(script.string());
  load.append(plugin);
  auto loaded = c.call(load, limit);
  std::optional<std::vector<KwinWindow>> answer;
  if (auto id = loaded ? detail::int_arg(*loaded) : std::nullopt) {
    for (const auto& path : {kwin::script_path(*id), kwin::old_script_path(*id)}) {
      auto start = dbus::Message::method_call(std::string(kwin::SERVICE), path,
                                              std::string(kwin::SCRIPT_INTERFACE),
                                              std::string(kwin::RUN_SCRIPT));
      if (c.call(start, limit)) break;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!answer && std::chrono::steady_clock::now() < end) {
      auto more = c.serve_once(
          [&answer](const dbus::Message& call, dbus::Connection& conn) {
            if (call.member() != "Windows") return true;
            answer.emplace();
            auto args = call.args();
            if (const auto* s = args.empty() ? nullptr : std::get_if<std::string>(&args[0])) {
              std::istringstream lines(*s);
              for (std::string line; std::getline(lines, line);) {
                if (auto w = detail::parse_window(line)) answer->push_back(*w);
              }
            }
            conn.send(dbus::Message::method_return(call));
            return false;
          },
          std::chrono::milliseconds(100));
      if (!more) break;
    }
  }
  auto unload = scripting(kwin::UNLOAD_SCRIPT);
  unload.append(plugin);
  static_cast<void>(c.call(unload, limit));
  std::filesystem::remove(script);
  return answer;
}

}  // namespace smoke
