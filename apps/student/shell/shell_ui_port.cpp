#include "shell/shell_ui_port.hpp"

#include "src/windows/windows.hpp"

namespace pupilo::shell {

lab::Result<void> ShellUiPort::emit(std::string_view event, const std::string& json_payload) {
  return shell_.emit(event, json_payload);
}

void ShellUiPort::show_lock_windows(bool locked,
                                    std::optional<lab::proto::PresentMode> presenting) {
  pupilo::show_lock_windows(windows_, locked, presenting);
}

void ShellUiPort::show_present_window(std::optional<lab::proto::PresentMode> presenting) {
  pupilo::show_present_window(windows_, presenting);
}

void ShellUiPort::show_power_window(const SessionView& view) {
  pupilo::show_power_window(windows_, view);
}

void ShellUiPort::show_viewing_notice(bool wanted) {
  pupilo::show_viewing_notice(windows_, wanted);
}

void ShellUiPort::refresh_tray(const SessionView& view) { pupilo::refresh_tray(tray_, view); }

void ShellUiPort::open_window(std::string_view label, std::string_view title, double width,
                              double height) {
  pupilo::open_window(windows_, label, title, width, height);
}

void ShellUiPort::close_window(std::string_view label) { pupilo::close_window(windows_, label); }

void ShellUiPort::run_on_main(std::function<void()> fn) { shell_.run_on_main(std::move(fn)); }

void ShellUiPort::set_capture(std::optional<lab::proto::ThumbSettings> settings) {
  capturer_.set_capture(settings);
}

}  // namespace pupilo::shell
