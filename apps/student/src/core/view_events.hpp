#pragma once
// What the page receives: the compact JSON of the view, the inbox and the
// received list, and the events that carry them. Every event carries the
// whole current value, never a change, so a page that mounts late simply
// fetches the same value by command.

#include <cstdint>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/ui_port.hpp"
#include "protocol/result.hpp"

namespace pupilo {

// {"status":{13 keys},"connected":bool}
std::string write_view_json(const SessionView& view);
// [{"id","text","at"}...], newest first
std::string write_messages_json(const std::vector<TeacherMessage>& inbox);
// [{"id","name","size","from","at","opens"}...]; the path stays in the app
std::string write_received_json(const std::vector<ReceivedFile>& list);

// Each sends its event to every web view; the error is the shell's and every
// caller drops it (the value is already stored).
lab::Result<void> emit_view(UiPort& ui, const SessionView& view);
lab::Result<void> emit_messages(UiPort& ui, const std::vector<TeacherMessage>& inbox);
lab::Result<void> emit_files(UiPort& ui, const std::vector<ReceivedFile>& list);
lab::Result<void> emit_slide(UiPort& ui, std::uint32_t number);

}  // namespace pupilo
