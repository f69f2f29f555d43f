#pragma once
// The app's UI port on the shell: events go to the web views, window changes to the
// window logic on the GTK window host.

#include <optional>
#include <string>
#include <string_view>

#include "shell/app_shell.hpp"
#include "src/core/ui_port.hpp"
#include "src/desktop/tray.hpp"
#include "src/pictures/capture.hpp"
#include "src/windows/window_host.hpp"

namespace pupilo::shell {

class ShellUiPort final : public UiPort {
 public:
  ShellUiPort(Shell& shell, WindowHost& windows, TrayHost& tray, Capturer& capturer)
      : shell_(shell), windows_(windows), tray_(tray), capturer_(capturer) {}

  lab::Result<void> emit(std::string_view event, const std::string& json_payload) override;
  void show_lock_windows(bool locked, std::optional<lab::proto::PresentMode> presenting) override;
  void show_present_window(std::optional<lab::proto::PresentMode> presenting) override;
  void show_power_window(const SessionView& view) override;
  void show_viewing_notice(bool wanted) override;
  void refresh_tray(const SessionView& view) override;
  void open_window(std::string_view label, std::string_view title, double width,
                   double height) override;
  void close_window(std::string_view label) override;
  void run_on_main(std::function<void()> fn) override;
  void set_capture(std::optional<lab::proto::ThumbSettings> settings) override;

 private:
  Shell& shell_;
  WindowHost& windows_;
  TrayHost& tray_;
  Capturer& capturer_;
};

}  // namespace pupilo::shell
