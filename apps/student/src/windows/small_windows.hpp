#pragma once
// The message and files windows follow their lists: opened (or raised) when an entry
// arrives, closed when the student empties the list. The link task adds entries while the
// page's commands remove them on the main thread, so each open or close is decided on the
// main thread against the list as it is then: a message that arrives while its window
// closes gets the window back. The list's lock is released before the window call.

#include "core/app_state.hpp"
#include "core/ui_port.hpp"

#include <string_view>

namespace pupilo {

inline constexpr std::string_view MESSAGE_WINDOW_TITLE = "សារពីគ្រូ · Message from your teacher";
inline constexpr std::string_view FILES_WINDOW_TITLE = "ឯកសារពីគ្រូ · Files from your teacher";

// Opens or raises the message window while the inbox holds a message.
void open_message_window(AppState& state, UiPort& ui);
// Closes the message window while the inbox is empty.
void close_empty_message_window(AppState& state, UiPort& ui);

// The same for the files window and the list of received files.
void open_files_window(AppState& state, UiPort& ui);
void close_empty_files_window(AppState& state, UiPort& ui);

}  // namespace pupilo
