#pragma once
// What the command, state-report, power and watch tests share: an agent
// state with apps whose queues stay with the test, a PC control record whose
// clocks, environment and programs are the test's, and fake system programs
// that record their arguments.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "apps/agent_state.hpp"
#include "commands/commands.hpp"
#include "protocol/frames.hpp"
#include "protocol/session_messages.hpp"
#include "scratch_dir.hpp"
#include "session_harness.hpp"

namespace ostrel::testing {

// Fake programs in a folder of their own. Each writes its arguments, one per
// line followed by an empty line, to "<name>.args" and then runs its body.
class FakePrograms {
 public:
  std::filesystem::path add(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    dir_.write(name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                         (dir_ / (name + ".args")).string() + "'\necho >> '" +
                         (dir_ / (name + ".args")).string() + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Every run's arguments, joined by spaces.
  std::vector<std::string> calls(const std::string& name) const {
    std::vector<std::string> out;
    const std::string all = read_file(dir_ / (name + ".args"));
    std::string current;
    bool first = true;
    std::size_t start = 0;
    while (start < all.size()) {
      const auto nl = all.find('\n', start);
      const std::string line = all.substr(start, nl - start);
      start = nl == std::string::npos ? all.size() : nl + 1;
      if (line.empty()) {
        out.push_back(current);
        current.clear();
        first = true;
      } else {
        current += (first ? "" : " ") + line;
        first = false;
      }
    }
    return out;
  }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

 private:
  ScratchDir dir_;
};

class ControlFixture {
 public:
  ControlFixture() {
    control.state = state;
    control.enable_power = true;
    control.wall_ms = [this] { return wall; };
    control.monotonic = [this] { return mono; };
    control.sources.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Nobody signed in unless a test says so.
    control.sources.programs.loginctl = programs.add("loginctl", "exit 1").string();
    control.sources.programs.systemctl = programs.add("systemctl", "exit 0").string();
    control.sources.group_file = files.write("group", "root:x:0:\nwheel:x:10:\n");
  }

  QueuedApp add_app(AppInfo info = {}, std::size_t capacity = FRAME_QUEUE_CAPACITY) {
    return add_queued_app(*state, rt.executor(), std::move(info), capacity);
  }

  // loginctl answering with these sessions: id -> show-session output.
  void login_sessions(const std::string& listing, const std::map<std::string, std::string>& shows) {
    std::string body =
        "if [ \"$1\" = list-sessions ]; then cat <<'END'\n" + listing + "\nEND\nexit 0\nfi\n";
    for (const auto& [id, out] : shows) {
      body += fmt::format("if [ \"$2\" = '{}' ]; then cat <<'END'\n{}\nEND\nexit 0\nfi\n", id, out);
    }
    body += "exit 1";
    control.sources.programs.loginctl = programs.add("loginctl", body).string();
  }

  TestRuntime rt{1};
  std::uint64_t wall = 1'700'000'000'000;
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now();
  std::map<std::string, std::string> env;
  std::shared_ptr<AgentState> state = new_agent_state([this] { return wall; });
  FakePrograms programs;
  ScratchDir files;
  PcControl control;
};

}  // namespace ostrel::testing
