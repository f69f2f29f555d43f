#include "shell/tray_host_gtk.hpp"

namespace pupilo::shell {

namespace {

const std::string kId(TRAY_ID);

RgbaImage image(const TrayPicture& p) { return RgbaImage{p.width, p.height, p.rgba}; }

std::vector<TrayMenuItem> items(const std::vector<TrayItem>& menu) {
  std::vector<TrayMenuItem> out;
  out.reserve(menu.size());
  for (const auto& i : menu) {
    out.push_back(i.kind == TrayItem::Kind::Separator
                      ? TrayMenuItem::separator()
                      : TrayMenuItem{TrayMenuItem::Kind::Text, i.id, i.text, i.enabled});
  }
  return out;
}

}  // namespace

lab::Result<void> GtkTrayHost::create(const TrayPicture& picture, const std::string& tooltip,
                                      const std::vector<TrayItem>& menu,
                                      std::function<void(const std::string& item_id)> on_menu) {
  if (host_check_) {
    if (auto host = host_check_(); !host) return host;
  }
  return shell_.create_tray(
      kId, image(picture), tooltip, items(menu),
      [on_menu = std::move(on_menu)](Shell&, const std::string& id) { on_menu(id); });
}

bool GtkTrayHost::exists() const { return shell_.has_tray(kId); }

lab::Result<void> GtkTrayHost::set_picture(const TrayPicture& picture) {
  return shell_.set_tray_picture(kId, image(picture));
}

lab::Result<void> GtkTrayHost::set_tooltip(const std::string& tooltip) {
  return shell_.set_tray_tooltip(kId, tooltip);
}

lab::Result<void> GtkTrayHost::set_menu(const std::vector<TrayItem>& menu) {
  return shell_.set_tray_menu(kId, items(menu));
}

}  // namespace pupilo::shell
