#include "windows/small_windows.hpp"

namespace pupilo {

namespace {

template <typename T>
bool empty_now(const Locked<std::vector<T>>& list) {
  return list.with([](const std::vector<T>& entries) { return entries.empty(); });
}

}  // namespace

void open_message_window(AppState& state, UiPort& ui) {
  ui.run_on_main([&state, &ui] {
    if (!empty_now(state.inbox)) ui.open_window("message", MESSAGE_WINDOW_TITLE, 460, 340);
  });
}

void close_empty_message_window(AppState& state, UiPort& ui) {
  ui.run_on_main([&state, &ui] {
    if (empty_now(state.inbox)) ui.close_window("message");
  });
}

void open_files_window(AppState& state, UiPort& ui) {
  ui.run_on_main([&state, &ui] {
    if (!empty_now(state.received_list)) ui.open_window("files", FILES_WINDOW_TITLE, 480, 440);
  });
}

void close_empty_files_window(AppState& state, UiPort& ui) {
  ui.run_on_main([&state, &ui] {
    if (empty_now(state.received_list)) ui.close_window("files");
  });
}

}  // namespace pupilo
