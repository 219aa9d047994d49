// The building blocks of the settings-like pages: `SettingsSection`, a section heading (the
// options page scrolls to one by its widget), and `SettingsDivider`, an indented divider.
// Main thread only.
#pragma once

#include <gtkmm.h>

#include <string>

namespace app::features::settings {

class SettingsSection : public Gtk::Label {
 public:
  explicit SettingsSection(const std::string& title);
};

class SettingsDivider : public Gtk::Separator {
 public:
  SettingsDivider();
};

}  // namespace app::features::settings
