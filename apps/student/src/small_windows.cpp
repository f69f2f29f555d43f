#include "small_windows.hpp"

#include "link.hpp"
#include "received.hpp"

namespace pupilo {

namespace {

bool inbox_empty(AppState& state) {
  return state.inbox.with([](const std::vector<TeacherMessage>& inbox) { return inbox.empty(); });
}

bool received_empty(AppState& state) {
  return state.received_list.with([](const std::vector<ReceivedFile>& list) { return list.empty(); });
}

}  // namespace

void open_message_window(AppState& state, UiPort& ui) {
  ui.run_on_main([&state, &ui] {
    if (!inbox_empty(state)) ui.open_window("message", MESSAGE_WINDOW_TITLE, 460, 340);
  });
}

void close_empty_message_window(AppState& state, UiPort& ui) {
  ui.run_on_main([&state, &ui] {
    if (inbox_empty(state)) ui.close_window("message");
  });
}

void open_files_window(AppState& state, UiPort& ui) {
  ui.run_on_main([&state, &ui] {
    if (!received_empty(state)) ui.open_window("files", FILES_WINDOW_TITLE, 480, 440);
  });
}

void close_empty_files_window(AppState& state, UiPort& ui) {
  ui.run_on_main([&state, &ui] {
    if (received_empty(state)) ui.close_window("files");
  });
}

}  // namespace pupilo
