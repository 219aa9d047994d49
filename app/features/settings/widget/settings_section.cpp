#include "app/features/settings/widget/settings_section.h"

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

}  // namespace app::features::settings
