// The settings page: the general settings (language, theme, action at closing, launch at login,
// silent start, clearing the cache on exit), the platform tiles (none on the desktop), and the
// advanced section, closed on every visit and faded in when opened (analytics, the automatic IP
// check, the memory limit, debug mode). Switches write through their preference's notifier and
// follow the stored value. Every service must outlive the page. Main loop thread only.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>

#include "app/core/analytics/analytics_controller.h"
#include "app/core/localization/locale_preferences.h"
#include "app/core/preferences/general_preferences.h"
#include "app/core/theme/theme_preferences.h"
#include "app/features/auto_start/notifier/auto_start_notifier.h"
#include "app/features/settings/view/settings_section.h"
#include "toolkit/async/task_scope.h"

namespace app::features::settings {

struct SettingsPageServices {
  core::preferences::GeneralPreferences* general = nullptr;
  core::localization::LocalePreferences* locale = nullptr;
  core::localization::CurrentTranslations* translations = nullptr;
  core::theme::ThemePreferences* theme = nullptr;             // none: no theme tile
  auto_start::AutoStartNotifier* autoStart = nullptr;         // none: no launch-at-login switch
  core::analytics::AnalyticsController* analytics = nullptr;  // none: no analytics tile

  bool ready() const { return general != nullptr && locale != nullptr && translations != nullptr; }
};

class SettingsOverviewPage : public Gtk::ScrolledWindow {
 public:
  static constexpr int kFadeMillis = 200;

  explicit SettingsOverviewPage(SettingsPageServices services);
  ~SettingsOverviewPage() override;

  bool advancedOpen() const { return advancedOpen_; }
  void toggleAdvanced();
  Gtk::Button& advancedRow() { return advancedRow_; }
  Gtk::Revealer& advanced() { return advancedReveal_; }

  SettingsSwitchTile* memoryLimitTile() { return memoryLimit_; }
  SettingsSwitchTile* debugModeTile() { return debugMode_; }
  SettingsSwitchTile* autoStartTile() { return autoStart_; }

 private:
  void buildGeneral();
  void buildAdvanced();
  void debugModeChanged(bool on);
  // A switch bound to a flag (`inverted`: shown on while the flag is false).
  SettingsSwitchTile* bound(core::preferences::PreferencesNotifier<bool>& n,
                            const std::string& title, std::optional<std::string> subtitle,
                            bool inverted, Gtk::Box& into);

  SettingsPageServices s_;
  bool advancedOpen_ = false;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box general_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Button advancedRow_;
  Gtk::Image advancedArrow_;
  Gtk::Revealer advancedReveal_;
  Gtk::Box advancedBox_{Gtk::ORIENTATION_VERTICAL};
  SettingsSwitchTile* memoryLimit_ = nullptr;
  SettingsSwitchTile* debugMode_ = nullptr;
  SettingsSwitchTile* autoStart_ = nullptr;
  std::vector<std::pair<core::preferences::PreferencesNotifier<bool>*, int>> listeners_;
  tk::TaskScope scope_;
};

}  // namespace app::features::settings
