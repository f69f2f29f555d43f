#include "link/ui_commands.hpp"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <fmt/core.h>

#include <algorithm>

#include "common/log.hpp"
#include "core/session_codec.hpp"
#include "core/view_events.hpp"
#include "link/xdg_open.hpp"
#include "windows/small_windows.hpp"

namespace pupilo {

namespace {

// The page's arguments: one JSON object with named keys.
class Args {
 public:
  static lab::Result<Args, std::string> parse(std::string_view json) {
    Args args;
    if (json.empty()) json = "{}";
    args.doc_.Parse<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseValidateEncodingFlag>(
        json.data(), json.size());
    if (args.doc_.HasParseError()) {
      return lab::fail(fmt::format("command arguments are not valid JSON: {}",
                                   rapidjson::GetParseError_En(args.doc_.GetParseError())));
    }
    if (!args.doc_.IsObject()) return lab::fail(std::string("command arguments must be an object"));
    return args;
  }

  // A required text argument.
  lab::Result<std::string, std::string> text(std::string_view key) const {
    const auto it = find(key);
    if (it == doc_.MemberEnd()) return lab::fail(fmt::format("missing argument `{}`", key));
    if (!it->value.IsString()) return lab::fail(fmt::format("argument `{}` must be text", key));
    return std::string(it->value.GetString(), it->value.GetStringLength());
  }

  // An optional text argument: absent or null is none.
  lab::Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    const auto it = find(key);
    if (it == doc_.MemberEnd() || it->value.IsNull()) return std::optional<std::string>();
    if (!it->value.IsString()) {
      return lab::fail(fmt::format("argument `{}` must be text or null", key));
    }
    return std::optional<std::string>(
        std::string(it->value.GetString(), it->value.GetStringLength()));
  }

 private:
  rapidjson::Value::ConstMemberIterator find(std::string_view key) const {
    for (auto it = doc_.MemberBegin(); it != doc_.MemberEnd(); ++it) {
      if (std::string_view(it->name.GetString(), it->name.GetStringLength()) == key) return it;
    }
    return doc_.MemberEnd();
  }

  rapidjson::Document doc_;
};

lab::Result<std::string_view, std::string> calling_window(const CommandCall& call) {
  if (!call.window_label) return lab::fail(std::string("this view does not belong to a window"));
  return *call.window_label;
}

CommandResult answer(lab::Result<void, std::string> done) {
  if (!done) return lab::fail(std::move(done).error());
  return CommandReply::null();
}

CommandResult open_with_xdg(const std::string& target) {
  auto started = spawn_xdg_open(target);
  if (!started)
    return lab::fail(fmt::format("cannot open it with {}: {}", XDG_OPEN, started.error()));
  return CommandReply::null();
}

CommandResult dismiss_message(AppState& state, UiPort& ui, const std::string& id) {
  const auto remaining = state.inbox.with([&](std::vector<TeacherMessage>& inbox) {
    remove_message(inbox, id);
    return inbox;
  });
  (void)emit_messages(ui, remaining);
  close_empty_message_window(state, ui);
  return CommandReply::null();
}

CommandResult dismiss_files(AppState& state, UiPort& ui) {
  state.received_list.with([](std::vector<ReceivedFile>& list) { list.clear(); });
  (void)emit_files(ui, {});
  close_empty_files_window(state, ui);
  return CommandReply::null();
}

CommandResult open_received(AppState& state, const std::string& id) {
  auto entry = find_received(state, id);
  if (!entry) return lab::fail(std::move(entry).error());
  if (!entry->opens) return lab::fail(std::string("open it from its folder"));
  return open_with_xdg(entry->path.string());
}

CommandResult show_received(AppState& state, const std::string& id) {
  auto entry = find_received(state, id);
  if (!entry) return lab::fail(std::move(entry).error());
  const std::filesystem::path& path = entry->path;
  return open_with_xdg(path.has_parent_path() ? path.parent_path().string() : path.string());
}

}  // namespace

lab::Result<void, std::string> send_to_agent(AppState& state,
                                             const lab::proto::FromSession& message) {
  const bool connected = state.view_state.with([](const SessionView& v) { return v.connected; });
  if (!connected) return lab::fail(std::string(NOT_CONNECTED));
  auto frame = encode_message(message);
  if (!frame) return lab::fail(std::move(frame).error());
  if (!state.link.try_send(std::move(frame).value())) return lab::fail(std::string(LINK_BUSY));
  return {};
}

lab::Result<ReceivedFile, std::string> find_received(const AppState& state, std::string_view id) {
  auto found = state.received_list.with(
      [&](const std::vector<ReceivedFile>& list) -> std::optional<ReceivedFile> {
        for (const ReceivedFile& f : list) {
          if (f.id == id) return f;
        }
        return std::nullopt;
      });
  if (!found) return lab::fail(std::string("that file is no longer listed"));
  return std::move(*found);
}

void remove_message(std::vector<TeacherMessage>& inbox, std::string_view id) {
  std::erase_if(inbox, [&](const TeacherMessage& m) { return m.id == id; });
}

CommandResult handle_command(AppState& state, UiPort& ui, const CommandCall& call) {
  auto parsed = Args::parse(call.args_json);
  if (!parsed) return lab::fail(std::move(parsed).error());
  const Args& args = *parsed;
  const std::string_view name = call.name;

  if (name == "view") return CommandReply::json(write_view_json(view_snapshot(state)));
  if (name == "slide") {
    return CommandReply::bytes(state.current_slide.with(
        [](const std::optional<Slide>& s) { return s ? s->jpeg : std::string(); }));
  }
  if (name == "messages") return CommandReply::json(write_messages_json(state.inbox.get()));
  if (name == "received_files") {
    return CommandReply::json(write_received_json(state.received_list.get()));
  }
  if (name == "dismiss_files") return dismiss_files(state, ui);
  if (name == "dismiss_message" || name == "open_received" || name == "show_received") {
    auto id = args.text("id");
    if (!id) return lab::fail(std::move(id).error());
    if (name == "dismiss_message") return dismiss_message(state, ui, *id);
    if (name == "open_received") return open_received(state, *id);
    return show_received(state, *id);
  }
  if (name == "raise_hand") {
    auto note = args.optional_text("note");
    if (!note) return lab::fail(std::move(note).error());
    return answer(send_to_agent(state, lab::proto::from_session::RaiseHand{hand_note(*note)}));
  }
  if (name == "lower_hand") {
    return answer(send_to_agent(state, lab::proto::from_session::LowerHand{}));
  }
  if (name == "close_window") {
    auto window = calling_window(call);
    if (!window) return lab::fail(std::move(window).error());
    ui.close_window(*window);
    return CommandReply::null();
  }
  if (name == "drawn") {
    auto screen = args.text("screen");
    if (!screen) return lab::fail(std::move(screen).error());
    auto window = calling_window(call);
    if (!window) return lab::fail(std::move(window).error());
    lab::log::info("pupilo_lib", {{"window", *window}, {"screen", *screen}}, "window drawn");
    return CommandReply::null();
  }
  return lab::fail(fmt::format("command {} not found", name));
}

}  // namespace pupilo
