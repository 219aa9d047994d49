// Keeps the GTK look in step with the chosen theme mode and the desktop: on every change of mode,
// of the desktop's brightness or of its accent colour it builds the theme in effect and hands it
// to a `ThemeSink`. `GtkThemeSink` installs the theme's style sheet through one Gtk::CssProvider
// on the default screen and sets GTK's dark-theme preference so stock widgets match: dark for
// the dark and black themes, light for the light theme, and the desktop's own value again in the
// system mode. Main loop thread only.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/theme/app_theme.h"
#include "app/core/theme/theme_preferences.h"
#include "toolkit/plugins/accent_color/accent_color.h"
#include "toolkit/plugins/gtk_integration/gtk_integration.h"

namespace app::core::theme {

class ThemeSink {
 public:
  virtual ~ThemeSink() = default;
  // Called before the desktop's brightness is read for `mode`: sets the toolkit's own dark
  // preference (the system mode gives the desktop's value back).
  virtual void setToolkitMode(AppThemeMode mode) = 0;
  virtual std::expected<void, std::string> apply(const ThemeData& theme) = 0;
};

class GtkThemeSink final : public ThemeSink {
 public:
  // GTK must be initialised.
  GtkThemeSink();
  ~GtkThemeSink() override;
  GtkThemeSink(const GtkThemeSink&) = delete;
  GtkThemeSink& operator=(const GtkThemeSink&) = delete;

  void setToolkitMode(AppThemeMode mode) override;
  // Fails, keeping the previous style sheet, when GTK rejects the generated style sheet.
  std::expected<void, std::string> apply(const ThemeData& theme) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The desktop as the theme sees it.
struct DesktopAppearance {
  std::function<Brightness()> brightness = [] { return Brightness::light; };
  // The desktop's accent colour, from which its light and dark accent schemes are generated.
  std::function<std::optional<Argb>()> accentColor = [] { return std::nullopt; };
};

// Either plug-in may be null (light desktop, no accent colour).
DesktopAppearance desktopAppearanceOf(tk::plugins::DesktopIntegration* desktop,
                                      tk::plugins::AccentColorSource* accent);

class ThemeController : public logger::AppLogger {
 public:
  // Applies the current theme at once and again after every change of `preferences`' mode.
  // `preferences` and `sink` must outlive this.
  ThemeController(ThemePreferences& preferences, ThemeSink& sink, DesktopAppearance desktop);
  ~ThemeController();
  ThemeController(const ThemeController&) = delete;
  ThemeController& operator=(const ThemeController&) = delete;

  // Re-applies after the desktop changed.
  void refresh();
  // Calls `refresh` on the plug-ins' change reports until this is destroyed (either may be null;
  // both must outlive this).
  void watchDesktop(tk::plugins::DesktopIntegration* desktop,
                    tk::plugins::AccentColorSource* accent);

  const ThemeData& current() const { return current_; }
  AppThemeMode mode() const { return preferences_.state(); }

 private:
  void applyMode(AppThemeMode mode);

  ThemePreferences& preferences_;
  ThemeSink& sink_;
  DesktopAppearance desktop_;
  ThemeData current_;
  bool applied_ = false;
  int listener_;
  tk::plugins::DesktopIntegration* watchedDesktop_ = nullptr;
  tk::plugins::AccentColorSource* watchedAccent_ = nullptr;
  tk::plugins::Listeners::Handle desktopHandle_ = 0;
  tk::plugins::Listeners::Handle accentHandle_ = 0;
};

// Everything the root view needs for the theme in one object: the stored mode, the GTK sink and
// the controller, which watches the plug-ins (either may be null; both must outlive this). GTK
// and gtkmm must be initialised; the store must outlive this.
class AppThemeService {
 public:
  AppThemeService(preferences::Store& store, tk::plugins::DesktopIntegration* desktop,
                  tk::plugins::AccentColorSource* accent)
      : preferences_(store),
        controller_(preferences_, sink_, desktopAppearanceOf(desktop, accent)) {
    controller_.watchDesktop(desktop, accent);
  }

  ThemePreferences& preferences() { return preferences_; }
  ThemeController& controller() { return controller_; }

 private:
  ThemePreferences preferences_;
  GtkThemeSink sink_;
  ThemeController controller_;
};

// The theme of `mode` for the desktop, applied through a sink that lives for the process (for
// callers without a controller). GTK must be initialised.
std::expected<ThemeData, std::string> applyTheme(AppThemeMode mode,
                                                 const DesktopAppearance& desktop = {});

}  // namespace app::core::theme
