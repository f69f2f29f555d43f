#pragma once
// The window host on the GTK shell: windows, their states and the monitors,
// for the window logic and the lock-screen watch. No GTK type here.
//
// Labels, destruction and taking back a dying window are the shell's own
// (Shell::destroy_window); this host only passes them on.

#include <string>
#include <vector>

#include "shell/app_shell.hpp"
#include "src/windows/window_host.hpp"

namespace pupilo::shell {

class GtkWindowHost final : public WindowHost {
 public:
  explicit GtkWindowHost(Shell& shell);

  lab::Result<void> create_window(const std::string& label, const WindowProps& props) override;
  std::vector<std::string> window_labels() const override;
  bool has_window(const std::string& label) const override;
  void destroy_window(const std::string& label) override;
  void refuse_close(const std::string& label) override;

  void unminimize(const std::string& label) override;
  void show(const std::string& label) override;
  void set_focus(const std::string& label) override;
  void set_fullscreen(const std::string& label) override;
  void set_always_on_top(const std::string& label) override;

  std::optional<bool> is_minimized(const std::string& label) override;
  std::optional<bool> is_visible(const std::string& label) override;
  std::optional<bool> is_fullscreen(const std::string& label) override;
  std::optional<bool> has_focus(const std::string& label) override;

  lab::Result<std::vector<Monitor>> monitors() override;
  lab::Result<std::optional<Monitor>> primary_monitor() override;

 private:
  Shell& shell_;
};

}  // namespace pupilo::shell
