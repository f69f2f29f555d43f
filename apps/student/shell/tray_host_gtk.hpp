#pragma once
// The tray port on the GTK shell: the icon "lab" through the indicator
// library, made only when the desktop has a tray host to show it.

#include <functional>

#include "protocol/result.hpp"
#include "shell/app_shell.hpp"
#include "src/desktop/tray.hpp"

namespace pupilo::shell {

class GtkTrayHost final : public TrayHost {
 public:
  using HostCheck = std::function<lab::Result<void>()>;
  GtkTrayHost(Shell& shell, HostCheck host_check)
      : shell_(shell), host_check_(std::move(host_check)) {}

  lab::Result<void> create(const TrayPicture& picture, const std::string& tooltip,
                           const std::vector<TrayItem>& menu,
                           std::function<void(const std::string& item_id)> on_menu) override;
  bool exists() const override;
  lab::Result<void> set_picture(const TrayPicture& picture) override;
  lab::Result<void> set_tooltip(const std::string& tooltip) override;
  lab::Result<void> set_menu(const std::vector<TrayItem>& menu) override;

 private:
  Shell& shell_;
  HostCheck host_check_;
};

}  // namespace pupilo::shell
