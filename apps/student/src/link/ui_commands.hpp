#pragma once
// The page's twelve commands. The shell forwards every call from a web view
// to `handle_command` and answers the page with its result; errors are short
// lower-case texts the page shows, and none of them is logged.

#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "core/ui_port.hpp"
#include "protocol/result.hpp"
#include "protocol/session_messages.hpp"

namespace pupilo {

inline constexpr std::string_view NOT_CONNECTED = "not connected to Pelgra Lab on this PC";
inline constexpr std::string_view LINK_BUSY = "Pelgra Lab on this PC is busy; try again";

// One call from the page.
struct CommandCall {
  std::string_view name;
  // The call's argument object as JSON text; empty counts as "{}".
  std::string_view args_json;
  // The label of the window whose web view made the call; none when the web
  // view belongs to no window.
  std::optional<std::string_view> window_label;
};

// What a command answers: JSON text, or raw bytes (the slide's JPEG).
struct CommandReply {
  enum class Kind { Json, Bytes };
  Kind kind = Kind::Json;
  std::string body;

  static CommandReply json(std::string text) { return {Kind::Json, std::move(text)}; }
  static CommandReply bytes(std::string data) { return {Kind::Bytes, std::move(data)}; }
  static CommandReply null() { return {Kind::Json, "null"}; }
};

using CommandResult = lab::Result<CommandReply, std::string>;

// Runs one of the twelve commands. A name that is none of them, a missing or
// ill-typed argument, and a window-only command from a web view without a
// window are refused with the shell-side texts below before anything runs.
CommandResult handle_command(AppState& state, UiPort& ui, const CommandCall& call);

// The one way for the page and the tray to send to the agent: refused when
// the link is down or the link queue is full; never waits.
lab::Result<void, std::string> send_to_agent(AppState& state,
                                             const lab::proto::FromSession& message);

// The first listed file with this id, or "that file is no longer listed".
lab::Result<ReceivedFile, std::string> find_received(const AppState& state, std::string_view id);

// Removes every message with this id, keeping the order of the rest.
void remove_message(std::vector<TeacherMessage>& inbox, std::string_view id);

}  // namespace pupilo
