// The building blocks of the settings-like pages: `SettingsSection`, a section heading (the
// options page scrolls to one by its widget), `SettingsDivider`, an indented divider, and
// `SettingsSwitchTile`, a switch row. Main thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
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

// A switch row with a title and an optional subtitle; `changed` gets the switch's new state.
class SettingsSwitchTile : public Gtk::Box {
 public:
  SettingsSwitchTile(const std::string& title, const std::optional<std::string>& subtitle, bool on,
                     std::function<void(bool)> changed = {});
  // Shows `on` without reporting it.
  void showValue(bool on);
  void onChanged(std::function<void(bool)> changed) { changed_ = std::move(changed); }
  Gtk::Switch& toggle() { return switch_; }
  const Gtk::Label& titleLabel() const { return title_; }

 private:
  std::function<void(bool)> changed_;
  bool syncing_ = false;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label title_;
  Gtk::Label subtitle_;
  Gtk::Switch switch_;
};

}  // namespace app::features::settings
