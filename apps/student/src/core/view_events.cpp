#include "core/view_events.hpp"

#include "protocol/json_writer.hpp"

namespace pupilo {

// The protocol's writer turns bytes that are not UTF-8 into U+FFFD, so no
// text from the agent or a file name can make the page's JSON invalid.

std::string write_view_json(const SessionView& view) {
  lab::proto::JsonWriter out;
  out.begin_object();
  out.key("status");
  lab::proto::write_value(out, view.status);
  out.key("connected");
  out.boolean(view.connected);
  out.end_object();
  return out.take();
}

std::string write_messages_json(const std::vector<TeacherMessage>& inbox) {
  lab::proto::JsonWriter out;
  out.begin_array();
  for (const TeacherMessage& m : inbox) {
    out.begin_object();
    out.key("id");
    out.string(m.id);
    out.key("text");
    out.string(m.text);
    out.key("at");
    out.uint(m.at);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

std::string write_received_json(const std::vector<ReceivedFile>& list) {
  lab::proto::JsonWriter out;
  out.begin_array();
  for (const ReceivedFile& f : list) {
    out.begin_object();
    out.key("id");
    out.string(f.id);
    out.key("name");
    out.string(f.name);
    out.key("size");
    out.uint(f.size);
    out.key("from");
    out.string(f.from);
    out.key("at");
    out.uint(f.at);
    out.key("opens");
    out.boolean(f.opens);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

lab::Result<void> emit_view(UiPort& ui, const SessionView& view) {
  return ui.emit(EVENT_VIEW, write_view_json(view));
}

lab::Result<void> emit_messages(UiPort& ui, const std::vector<TeacherMessage>& inbox) {
  return ui.emit(EVENT_MESSAGES, write_messages_json(inbox));
}

lab::Result<void> emit_files(UiPort& ui, const std::vector<ReceivedFile>& list) {
  return ui.emit(EVENT_FILES, write_received_json(list));
}

lab::Result<void> emit_slide(UiPort& ui, std::uint32_t number) {
  return ui.emit(EVENT_SLIDE, std::to_string(number));
}

}  // namespace pupilo
