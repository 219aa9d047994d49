#include "app/core/theme/theme_controller.h"

#include <gtkmm.h>

#include <cmath>

#include "app/core/theme/theme_css.h"

namespace app::core::theme {
namespace {

ThemeData buildTheme(AppThemeMode mode, const DesktopAppearance& desktop) {
  std::optional<ColorScheme> light, dark;
  if (auto accent = desktop.accentColor()) {
    light = schemeFromSeed(*accent, Brightness::light);
    dark = schemeFromSeed(*accent, Brightness::dark);
  }
  return AppTheme(mode).activeTheme(desktop.brightness(), light, dark);
}

std::uint8_t unit(double v) {
  return static_cast<std::uint8_t>(std::lround(std::fmin(std::fmax(v, 0.0), 1.0) * 255));
}

}  // namespace

struct GtkThemeSink::Impl {
  Glib::RefPtr<Gtk::CssProvider> provider = Gtk::CssProvider::create();
  bool installed = false;
  // The desktop's value of GTK's dark preference while it is overridden.
  std::optional<bool> desktopPreferDark;
};

GtkThemeSink::GtkThemeSink() : impl_(std::make_unique<Impl>()) {}

GtkThemeSink::~GtkThemeSink() {
  setToolkitMode(AppThemeMode::system);
  auto screen = Gdk::Screen::get_default();
  if (impl_->installed && screen)
    Gtk::StyleContext::remove_provider_for_screen(screen, impl_->provider);
}

void GtkThemeSink::setToolkitMode(AppThemeMode mode) {
  auto settings = Gtk::Settings::get_default();
  if (!settings) return;
  if (mode == AppThemeMode::system) {
    if (impl_->desktopPreferDark) {
      settings->property_gtk_application_prefer_dark_theme() = *impl_->desktopPreferDark;
      impl_->desktopPreferDark.reset();
    }
    return;
  }
  if (!impl_->desktopPreferDark) {
    impl_->desktopPreferDark = settings->property_gtk_application_prefer_dark_theme().get_value();
  }
  const bool dark = mode == AppThemeMode::black || mode == AppThemeMode::dark;
  if (settings->property_gtk_application_prefer_dark_theme().get_value() != dark) {
    settings->property_gtk_application_prefer_dark_theme() = dark;
  }
}

std::expected<void, std::string> GtkThemeSink::apply(const ThemeData& theme) {
  // Checked on a fresh provider first, so a rejected sheet leaves the installed one as it was.
  auto candidate = Gtk::CssProvider::create();
  std::string problems;
  candidate->signal_parsing_error().connect(
      [&problems](const Glib::RefPtr<const Gtk::CssSection>& section, const Glib::Error& error) {
        problems += (problems.empty() ? "" : "; ") + std::string("line ") +
                    std::to_string(section->get_start_line() + 1) + ": " + error.what();
      });
  const std::string css = themeCss(theme);
  try {
    candidate->load_from_data(css);
  } catch (const Glib::Error& e) {
    if (problems.empty()) problems = e.what();
  }
  if (!problems.empty()) return std::unexpected("theme style sheet rejected: " + problems);

  auto screen = Gdk::Screen::get_default();
  if (!screen) return std::unexpected("no default screen");
  if (impl_->installed) Gtk::StyleContext::remove_provider_for_screen(screen, impl_->provider);
  impl_->provider = candidate;
  Gtk::StyleContext::add_provider_for_screen(screen, impl_->provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  impl_->installed = true;
  return {};
}

DesktopAppearance desktopAppearanceOf(tk::plugins::DesktopIntegration* desktop,
                                      tk::plugins::AccentColorSource* accent) {
  DesktopAppearance a;
  if (desktop != nullptr) {
    a.brightness = [desktop] {
      return desktop->brightness() == tk::plugins::Brightness::kDark ? Brightness::dark
                                                                     : Brightness::light;
    };
  }
  if (accent != nullptr) {
    a.accentColor = [accent]() -> std::optional<Argb> {
      auto c = accent->accentColor();
      if (!c) return std::nullopt;
      return argbOf(0xFF, unit(c->red), unit(c->green), unit(c->blue));
    };
  }
  return a;
}

ThemeController::ThemeController(ThemePreferences& preferences, ThemeSink& sink,
                                 DesktopAppearance desktop)
    : preferences_(preferences), sink_(sink), desktop_(std::move(desktop)) {
  listener_ = preferences_.addListener([this](AppThemeMode mode) { applyMode(mode); });
  applyMode(preferences_.state());
}

ThemeController::~ThemeController() {
  preferences_.removeListener(listener_);
  if (watchedDesktop_ != nullptr) watchedDesktop_->removeBrightnessListener(desktopHandle_);
  if (watchedAccent_ != nullptr) watchedAccent_->removeChangeListener(accentHandle_);
}

void ThemeController::refresh() { applyMode(preferences_.state()); }

void ThemeController::watchDesktop(tk::plugins::DesktopIntegration* desktop,
                                   tk::plugins::AccentColorSource* accent) {
  if (desktop != nullptr && watchedDesktop_ == nullptr) {
    watchedDesktop_ = desktop;
    desktopHandle_ = desktop->addBrightnessListener([this] { refresh(); });
  }
  if (accent != nullptr && watchedAccent_ == nullptr) {
    watchedAccent_ = accent;
    accentHandle_ = accent->addChangeListener([this] { refresh(); });
  }
}

void ThemeController::applyMode(AppThemeMode mode) {
  sink_.setToolkitMode(mode);
  ThemeData next = buildTheme(mode, desktop_);
  // Our own change of GTK's dark preference reports back as a desktop change: nothing to redo.
  if (applied_ && next == current_) return;
  applied_ = true;
  current_ = std::move(next);
  if (auto applied = sink_.apply(current_); !applied) loggy().error(applied.error());
}

std::expected<ThemeData, std::string> applyTheme(AppThemeMode mode,
                                                 const DesktopAppearance& desktop) {
  static GtkThemeSink* sink = new GtkThemeSink();  // lives for the process
  sink->setToolkitMode(mode);
  ThemeData theme = buildTheme(mode, desktop);
  if (auto applied = sink->apply(theme); !applied) return std::unexpected(applied.error());
  return theme;
}

}  // namespace app::core::theme
