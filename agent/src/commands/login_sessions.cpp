#include "commands/login_sessions.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "common/process.hpp"
#include "system/text_lines.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A hung login manager must not hold the hub session for long.
constexpr auto kLoginctlLimit = 5s;

std::optional<std::string> run_loginctl(const std::string& loginctl,
                                        std::vector<std::string> args) {
  lab::process::Command cmd{loginctl, std::move(args), std::nullopt, kLoginctlLimit};
  auto out = lab::process::run(cmd);
  if (!out || !out->success()) return std::nullopt;
  return std::move(out->out);
}

}  // namespace

std::vector<ListedSession> parse_session_list(std::string_view text) {
  std::vector<ListedSession> out;
  for_each_line(text, [&](std::string_view line) {
    const auto w = split_words(line);
    if (w.size() < 3) return;
    std::uint32_t uid = 0;
    const auto [end, ec] = std::from_chars(w[1].data(), w[1].data() + w[1].size(), uid);
    if (ec != std::errc() || end != w[1].data() + w[1].size()) return;
    out.push_back(ListedSession{std::string(w[0]), uid, std::string(w[2])});
  });
  return out;
}

std::string session_property(std::string_view text, std::string_view name) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    if (!found && line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      found = std::string(line.substr(name.size() + 1));
    }
  });
  return found.value_or(std::string());
}

std::vector<LoginSession> list_login_sessions(const std::string& loginctl) {
  auto listing = run_loginctl(loginctl, {"list-sessions", "--no-legend", "--no-pager"});
  if (!listing) return {};
  std::vector<LoginSession> kept;
  for (const ListedSession& s : parse_session_list(*listing)) {
    auto props = run_loginctl(loginctl, {"show-session", s.id, "-p", "Type", "-p", "Class", "-p",
                                         "Remote", "-p", "Active", "-p", "Desktop"});
    if (!props) continue;
    const std::string type = session_property(*props, "Type");
    if (type != "x11" && type != "wayland") continue;
    if (session_property(*props, "Class") != "user") continue;
    if (session_property(*props, "Remote") == "yes") continue;
    kept.push_back(LoginSession{s.id, s.user, type, session_property(*props, "Desktop"), s.uid,
                                session_property(*props, "Active") == "yes"});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const LoginSession& a, const LoginSession& b) {
    return a.active && !b.active;
  });
  return kept;
}

}  // namespace ostrel
