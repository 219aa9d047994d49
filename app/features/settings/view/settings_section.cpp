#include "app/features/settings/view/settings_section.h"

#include <glibmm/markup.h>

namespace app::features::settings {

SettingsSection::SettingsSection(const std::string& title) {
  set_markup("<b>" + Glib::Markup::escape_text(title) + "</b>");
  set_xalign(0);
  set_margin_start(16);
  set_margin_end(16);
  set_margin_top(12);
  set_margin_bottom(4);
  get_style_context()->add_class("vex-settings-section");
}

SettingsDivider::SettingsDivider() : Gtk::Separator(Gtk::ORIENTATION_HORIZONTAL) {
  set_margin_start(16);
  set_margin_top(4);
  set_margin_bottom(4);
}

SettingsSwitchTile::SettingsSwitchTile(const std::string& title,
                                       const std::optional<std::string>& subtitle, bool on,
                                       std::function<void(bool)> changed)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12), changed_(std::move(changed)), title_(title) {
  set_border_width(6);
  set_margin_start(10);
  set_margin_end(10);
  title_.set_xalign(0);
  title_.set_line_wrap(true);
  texts_.pack_start(title_, Gtk::PACK_SHRINK);
  if (subtitle) {
    subtitle_.set_text(*subtitle);
    subtitle_.set_xalign(0);
    subtitle_.set_line_wrap(true);
    subtitle_.get_style_context()->add_class("dim-label");
    texts_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  }
  texts_.set_valign(Gtk::ALIGN_CENTER);
  pack_start(texts_, Gtk::PACK_EXPAND_WIDGET);
  switch_.set_valign(Gtk::ALIGN_CENTER);
  // The switch has no text of its own: screen readers name it by the row's title.
  switch_.get_accessible()->set_name(title);
  pack_end(switch_, Gtk::PACK_SHRINK);
  showValue(on);
  switch_.property_active().signal_changed().connect([this] {
    if (!syncing_ && changed_) changed_(switch_.get_active());
  });
  show_all();
}

void SettingsSwitchTile::showValue(bool on) {
  syncing_ = true;
  switch_.set_active(on);
  syncing_ = false;
}

}  // namespace app::features::settings
