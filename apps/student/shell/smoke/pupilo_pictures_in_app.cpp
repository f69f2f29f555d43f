// The real pupilo against the fake agent, for screen pictures and the tray.
//
//   pupilo_pictures_in_app OUT_DIR PUPILO tool       under Xvfb: `import` takes the pictures,
//                                                    no tray host, so no tray icon
//   pupilo_pictures_in_app OUT_DIR PUPILO tray-host  under Xvfb with a StatusNotifier watcher
//                                                    on the session bus: the tray icon exists
//   pupilo_pictures_in_app OUT_DIR PUPILO kwin       inside a headless KWin: KWin takes them
//
// In the picture modes the agent asks for a picture every 1000 ms, 320 pixels wide: each must
// be a baseline JPEG of that width, at KWin's pace (1 s) or a tool's (at least 1.5 s); a
// `capture` with null settings stops them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_agent.hpp"
#include "picture_fixtures.hpp"
#include "private_bus.hpp"
#include "smoke_checks.hpp"

#include <fmt/ranges.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace ps = lab::proto;

using smoke::check;
using smoke::failed;
using smoke::passed;
using smoke::read_file;
using smoke::wait_for_log;

struct Shot {
  ps::ThumbnailFrame frame;
  std::string bytes;
  std::chrono::steady_clock::time_point received;
};

// The next P frame within `limit`.
std::optional<Shot> next_picture(pupilo::test::FakeAgent& agent, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    auto f = agent.read_frame(left);
    if (!f) return std::nullopt;
    if (f->kind != 'P') continue;
    auto t = ps::parse_thumbnail(f->payload);
    if (!t) return std::nullopt;
    Shot s{*t, std::string(t->bytes), std::chrono::steady_clock::now()};
    s.frame.bytes = s.bytes;
    return s;
  }
  return std::nullopt;
}

void pictures(pupilo::test::FakeAgent& agent, const std::string& method, const fs::path& out) {
  ps::SessionStatus status;
  status.lab = "Room 7";
  status.watched = true;
  agent.send_status(status);
  agent.send(ps::to_session::Capture{ps::ThumbSettings{1000, 320}});

  std::vector<Shot> shots;
  for (int i = 0; i < 4; ++i) {
    auto s = next_picture(agent, 20s);
    if (!s) break;
    shots.push_back(std::move(*s));
  }
  check(shots.size() == 4, "four pictures arrived", fmt::format("{}", shots.size()));
  if (shots.empty()) return;
  std::ofstream(out / fmt::format("picture-{}.jpg", method), std::ios::binary)
      << shots.back().bytes;
  bool all_good = true;
  std::string detail;
  for (const auto& s : shots) {
    auto size = pupilo::test::baseline_jpeg_size(s.bytes);
    const bool good = ps::check_picture(s.frame).ok() && s.frame.width == 320 &&
                      size.width == 320 && size.height == s.frame.height && s.frame.height > 0;
    if (!good)
      detail = fmt::format("{}x{} header, {}x{} JPEG", s.frame.width, s.frame.height, size.width,
                           size.height);
    all_good = all_good && good;
  }
  check(all_good, "every picture is a baseline JPEG 320 pixels wide", detail);
  std::vector<long long> gaps;
  for (std::size_t i = 1; i < shots.size(); ++i) {
    gaps.push_back(static_cast<long long>(shots[i].frame.at) -
                   static_cast<long long>(shots[i - 1].frame.at));
  }
  fmt::print("{}: gaps between pictures (ms): {}\n", method,
             fmt::format("{}", fmt::join(gaps, " ")));
  // 1 s asked; a tool's floor is 1.5 s. However long each picture took, none comes
  // sooner than that after the one before. A picture that takes longer than the period
  // is followed by the next at once, and on a loaded PC a KWin picture can take two
  // seconds, a run of `import` several: the middle gap is bounded only by the longest
  // a picture may take (a tool's 8 s; KWin's 5 s answer and 5 s read).
  const long long floor = method == "kwin" ? 1000 : 1500;
  std::vector<long long> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  const long long middle = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  const bool paced = !sorted.empty() && sorted.front() >= floor && middle <= 10'500;
  check(paced, method == "kwin" ? "pictures come at most every second through KWin"
                                : "pictures come at least 1.5 s apart with a tool");

  agent.send(ps::to_session::Capture{std::nullopt});
  // Pictures already under way may still come; then none.
  auto deadline = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < deadline && next_picture(agent, 2500ms)) {
  }
  check(!next_picture(agent, 3000ms).has_value(), "capture null stops the pictures");
}

// Entries of `folder` whose names begin with `prefix`.
std::vector<std::string> entries(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fmt::print(stderr, "usage: pupilo_pictures_in_app OUT_DIR PUPILO tool|tray-host|kwin\n");
    return 2;
  }
  fs::path out = argv[1];
  const char* pupilo = argv[2];
  const std::string mode = argv[3];
  fs::create_directories(out);
  fs::path run_dir = out / ("run-" + mode);
  fs::remove_all(run_dir);
  fs::create_directories(run_dir);
  fs::permissions(run_dir, fs::perms::owner_all);
  fs::path log = out / ("pupilo-" + mode + ".log");
  // The app's own temporary folder, to see what it leaves there.
  fs::path tmp_dir = out / ("tmp-" + mode);
  fs::remove_all(tmp_dir);
  fs::create_directories(tmp_dir);
  setenv("TMPDIR", tmp_dir.c_str(), 1);

  // A StatusNotifier watcher with a host, answering every call.
  std::atomic<int> registrations{0};
  std::optional<pupilo::test::FakeService> watcher;
  if (mode == "tray-host") {
    watcher.emplace("org.kde.StatusNotifierWatcher",
                    [&](const pupilo::dbus::Message& call, pupilo::dbus::Connection& c) {
                      auto reply = pupilo::dbus::Message::method_return(call);
                      if (call.member() == "Get")
                        reply = pupilo::test::bool_property_reply(call, true);
                      if (call.member() == "RegisterStatusNotifierItem") registrations++;
                      if (!call.no_reply_expected()) c.send(reply);
                      return true;
                    });
  }

  pupilo::test::FakeAgent agent(run_dir / "session.sock");
  setenv("PUPILO_SOCKET", agent.path().c_str(), 1);
  setenv("PUPILO_WINDOWED", "1", 1);
  setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
  setenv("USER", "pupil", 1);
  if (mode == "kwin") {
    setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  } else {
    unsetenv("XDG_CURRENT_DESKTOP");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    setenv("PATH", "/usr/bin:/bin", 1);  // Debian's `import`
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* child_argv[] = {const_cast<char*>(pupilo), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, pupilo, &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fmt::print(stderr, "pupilo_pictures_in_app: cannot start {}\n", pupilo);
    return 2;
  }

  auto hello = agent.accept_app(30s);
  check(hello.has_value(), "pupilo connected and said hello");
  const std::string method = mode == "kwin" ? "kwin" : "import";
  if (hello) {
    check(hello->capture == method, fmt::format("hello names the capture method {}", method),
          hello->capture.value_or("null"));
  }

  if (mode == "tray-host") {
    check(wait_for_log(log, "screen pictures", 10s), "the app started up");
    check(read_file(log).find("tray icon not shown") == std::string::npos,
          "no tray error with a tray host");
    for (int i = 0; i < 100 && registrations.load() == 0; ++i) std::this_thread::sleep_for(100ms);
    check(registrations.load() > 0, "the tray icon registered with the watcher");
    check(entries(run_dir, "pupilo-tray-").size() == 1,
          "the tray's pictures are in the runtime folder");
  } else {
    check(wait_for_log(log, "tray icon not shown: no tray host on the session bus", 10s),
          "no tray host: the tray error is logged");
    if (hello) {
      pictures(agent, method, out);
      check(entries(run_dir, "pupilo-screen-").empty(),
            "no screenshot file or folder is left in the runtime folder");
    }
  }

  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  check(entries(tmp_dir, "pupilo-").empty(), "nothing of pupilo is left in the temporary folder",
        fmt::format("{}", fmt::join(entries(tmp_dir, "pupilo-"), " ")));
  fmt::print("{} passed, {} failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
