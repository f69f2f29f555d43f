#pragma once
// Who is signed in at this PC's screen, as systemd's login manager sees it.
// The state report, the watchdog and the doctor all ask through here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// One graphical session of a local user.
struct LoginSession {
  std::string id;
  std::string user;
  std::string type;     // "x11" or "wayland"
  std::string desktop;  // may be empty
  std::uint32_t uid = 0;
  bool active = false;
  bool operator==(const LoginSession&) const = default;
};

// One line of `loginctl list-sessions --no-legend`.
struct ListedSession {
  std::string id;
  std::uint32_t uid = 0;
  std::string user;
  bool operator==(const ListedSession&) const = default;
};

// The lines that hold an id, a uid and a user name; others are skipped.
std::vector<ListedSession> parse_session_list(std::string_view text);

// The value of `name` in `show-session -p ...` output: the rest of the first
// line that begins with "name="; empty when there is none.
std::string session_property(std::string_view text, std::string_view name);

// The graphical sessions of local users, active ones first (otherwise in the
// listing's order); empty when loginctl cannot be asked. `loginctl` is the
// program to run, so tests can point it at a fake.
std::vector<LoginSession> list_login_sessions(const std::string& loginctl = "loginctl");

}  // namespace ostrel
