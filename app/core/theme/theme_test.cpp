#include <gtest/gtest.h>
#include <gtkmm.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/core/testing/test_support.h"
#include "app/core/theme/app_theme.h"
#include "app/core/theme/theme_controller.h"
#include "app/core/theme/theme_css.h"
#include "app/core/theme/theme_preferences.h"
#include "base/testing/test_paths.h"
#include "toolkit/testing/display.h"

namespace app::core::theme {
namespace {

const SkinPalette& blue() { return AppSkinPalettes::resolve(); }

constexpr AppSkin kSkins[] = {AppSkin::defaultSkin, AppSkin::blue, AppSkin::green};

// The contrast ratio of two opaque colours as WCAG defines it: 1 (none) to 21 (black on white).
double contrastRatio(Argb a, Argb b) {
  auto luminance = [](Argb c) {
    auto linear = [](std::uint8_t channel) {
      const double v = channel / 255.0;
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(redOf(c)) + 0.7152 * linear(greenOf(c)) + 0.0722 * linear(blueOf(c));
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Text on a background: at least WCAG's 4.5:1 for body text.
constexpr double kReadable = 4.5;

// Every palette's text reads on the backgrounds it is meant for, its schemes have the brightness
// they are used for, the two connection states look different, and its picture is one of the
// app's images. The blue palette is the one in use.
TEST(ThemePalette, EveryPaletteKeepsItsTextReadableAndItsPictureAmongTheImages) {
  EXPECT_EQ(&AppSkinPalettes::resolve(), &paletteOf(AppSkin::blue));
  for (AppSkin skin : kSkins) {
    SCOPED_TRACE(static_cast<int>(skin));
    const SkinPalette& p = paletteOf(skin);
    struct Pair {
      const char* what;
      Argb text;
      Argb background;
    };
    const Pair pairs[] = {
        {"light text on the light background", p.lightTextColor, p.lightBackground},
        {"dark text on the dark background", p.darkTextColor, p.darkBackground},
        {"light scheme: onSurface on surface", p.lightScheme.onSurface, p.lightScheme.surface},
        {"light scheme: onSurfaceVariant on surface", p.lightScheme.onSurfaceVariant,
         p.lightScheme.surface},
        {"dark scheme: onSurface on surface", p.darkScheme.onSurface, p.darkScheme.surface},
        {"dark scheme: onSurfaceVariant on surface", p.darkScheme.onSurfaceVariant,
         p.darkScheme.surface},
    };
    for (const auto& pair : pairs) {
      EXPECT_GE(contrastRatio(pair.text, pair.background), kReadable) << pair.what;
    }
    EXPECT_EQ(p.lightScheme.brightness, Brightness::light);
    EXPECT_EQ(p.darkScheme.brightness, Brightness::dark);
    EXPECT_NE(p.connectionIdleColor, p.connectionActiveColor);
    if (p.backgroundImage) {
      EXPECT_TRUE(std::filesystem::is_regular_file(
          std::filesystem::path(::base::testing::sourceDir()) / "app" / *p.backgroundImage))
          << *p.backgroundImage;
    }
  }
}

// Whatever the mode, the text of the theme in use reads on its cards, on its app bar and on its
// pages where they are filled.
TEST(AppTheme, EveryModeKeepsTheTextReadable) {
  for (AppThemeMode mode : {AppThemeMode::light, AppThemeMode::dark, AppThemeMode::black}) {
    SCOPED_TRACE(std::string(name(mode)));
    const AppTheme theme(mode);
    const ThemeData t = mode == AppThemeMode::light ? theme.lightTheme(std::nullopt)
                                                    : theme.darkTheme(std::nullopt);
    EXPECT_GE(contrastRatio(t.textColor, t.cardColor), kReadable) << "on cards";
    if (alphaOf(t.appBarBackground) == 0xFF) {
      EXPECT_GE(contrastRatio(t.appBarForeground, t.appBarBackground), kReadable) << "app bar";
    }
    if (alphaOf(t.pageBackground) == 0xFF) {
      EXPECT_GE(contrastRatio(t.textColor, t.pageBackground), kReadable) << "on pages";
    }
  }
}

TEST(ThemePalette, SeedSchemesTakeTheirRolesAtThePublishedTones) {
  struct Case {
    const char* role;
    Argb light;
    Argb dark;
    double lightTone;
    double darkTone;
  };
  const ColorScheme l = schemeFromSeed(0xFF1DA1F2, Brightness::light);
  const ColorScheme d = schemeFromSeed(0xFF1DA1F2, Brightness::dark);
  const Case cases[] = {
      {"primary", l.primary, d.primary, 40, 80},
      {"onPrimary", l.onPrimary, d.onPrimary, 100, 20},
      {"primaryContainer", l.primaryContainer, d.primaryContainer, 90, 30},
      {"surface", l.surface, d.surface, 98, 6},
      {"onSurface", l.onSurface, d.onSurface, 10, 90},
      {"highest", l.highest(), d.highest(), 90, 22},
      {"error", l.error, d.error, 40, 80},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(toneOf(c.light), c.lightTone, 1.0) << c.role;
    EXPECT_NEAR(toneOf(c.dark), c.darkTone, 1.0) << c.role;
  }
  // The primary keeps the seed's blue: its blue channel leads.
  EXPECT_GT(blueOf(l.primary), redOf(l.primary));
  EXPECT_GT(blueOf(l.primary), greenOf(l.primary));
  EXPECT_EQ(l.tint(), l.primary);
  EXPECT_EQ(l.shadowColor(), kBlack);
}

TEST(ThemeColors, OpacityInterpolationAndCssText) {
  EXPECT_EQ(withOpacity(0xFF045DE9, 0.72), 0xB8045DE9u);
  EXPECT_EQ(withOpacity(0x00112233, 1.0), 0xFF112233u);
  EXPECT_EQ(cssColor(0xFF045DE9), "#045de9");
  EXPECT_EQ(cssColor(0x00000000), "rgba(0,0,0,0.000)");
  EXPECT_EQ(cssColor(0x80FF0000), "rgba(255,0,0,0.502)");

  const AppSemanticColors a = blue().lightSemanticColors;
  const AppSemanticColors b = blue().darkSemanticColors;
  EXPECT_EQ(a.lerp(&b, 0), a);
  EXPECT_EQ(a.lerp(&b, 1), b);
  EXPECT_EQ(a.lerp(nullptr, 0.5), a);
  const AppSemanticColors mid = a.lerp(&b, 0.5);
  // success 0x1098A6 -> 0x5CE1F4: each channel halfway, the others separately.
  EXPECT_EQ(mid.successColor, 0xFF36BDCDu);
  EXPECT_EQ(mid.dangerColor, lerpColor(a.dangerColor, b.dangerColor, 0.5));
}

TEST(ThemeModes, NamesLabelsAndDarkness) {
  auto en = localization::buildSync(localization::AppLocale::en);
  ASSERT_TRUE(en);
  struct Case {
    AppThemeMode mode;
    const char* name;
    const char* label;
    bool darkOnLightDesktop;
    bool darkOnDarkDesktop;
  };
  const Case cases[] = {
      {AppThemeMode::system, "system", "Follow System Theme", false, true},
      {AppThemeMode::light, "light", "Light Mode", false, false},
      {AppThemeMode::dark, "dark", "Dark Mode", true, true},
      {AppThemeMode::black, "black", "Black Mode", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(c.mode), c.name);
    EXPECT_EQ(themeModeFromName(c.name), c.mode);
    EXPECT_EQ(present(c.mode, **en), c.label);
    EXPECT_EQ(usesDarkTheme(c.mode, Brightness::light), c.darkOnLightDesktop) << c.name;
    EXPECT_EQ(usesDarkTheme(c.mode, Brightness::dark), c.darkOnDarkDesktop) << c.name;
  }
  EXPECT_FALSE(themeModeFromName("Dark"));
  EXPECT_EQ(toolkitThemeMode(AppThemeMode::black), ToolkitThemeMode::dark);
}

TEST(AppTheme, LightThemeBrandsThePalette) {
  const SkinPalette& p = blue();
  const ThemeData t = AppTheme(AppThemeMode::light).lightTheme(std::nullopt);
  EXPECT_EQ(t.brightness, Brightness::light);
  EXPECT_EQ(t.scheme, p.lightScheme);
  EXPECT_EQ(t.pageBackground, kTransparent);  // the picture is drawn behind the pages
  EXPECT_EQ(t.semanticColors, p.lightSemanticColors);
  EXPECT_EQ(t.connectionButton, (ConnectionButtonTheme{0xFF3753FF, 0xFF1BB999}));
  EXPECT_EQ(t.fontFamily, "");
  EXPECT_EQ(t.textColor, p.lightTextColor);
  EXPECT_EQ(t.iconColor, p.lightAccent);
  EXPECT_EQ(t.listTileIconColor, withOpacity(p.lightAccent, 0.72));
  EXPECT_EQ(t.appBarBackground, 0xFFD2E3FFu);
  EXPECT_EQ(t.appBarForeground, p.lightTextColor);
  EXPECT_EQ(t.navigationRail.background, 0xFFD2E3FFu);
  EXPECT_EQ(t.navigationRail.indicator, p.lightScheme.primaryContainer);
  EXPECT_EQ(t.navigationRail.selectedIcon, p.lightScheme.primary);
  EXPECT_EQ(t.navigationRail.unselectedIcon, withOpacity(p.lightAccent, 0.72));
  EXPECT_EQ(t.navigationRail.unselectedLabel, withOpacity(p.lightTextColor, 0.82));
  EXPECT_EQ(t.navigationRail.selectedLabelWeight, 600);
  EXPECT_EQ(t.navigationRail.unselectedLabelWeight, 500);
  EXPECT_EQ(t.navigationBar, t.navigationRail);
  EXPECT_EQ(t.drawerBackground, 0xFFD2E3FFu);
  EXPECT_EQ(t.cardColor, p.lightScheme.surface);
  EXPECT_EQ(t.cardShadow, withOpacity(kBlack, 0.12));
  EXPECT_EQ(t.cardRadius, 20);
}

// The pages darken with the navigation: the dark scheme throughout, on the dark background
// (not under the light picture), with the selected navigation item in the scheme's own colours.
TEST(AppTheme, DarkDarkensThePagesAndTheNavigation) {
  for (AppSkin skin : kSkins) {
    SCOPED_TRACE(static_cast<int>(skin));
    const SkinPalette& p = paletteOf(skin);
    const ThemeData t = AppTheme(AppThemeMode::dark, p).darkTheme(std::nullopt);
    EXPECT_EQ(t.brightness, Brightness::dark);
    EXPECT_EQ(t.scheme, p.darkScheme);
    EXPECT_EQ(t.semanticColors, p.darkSemanticColors);
    EXPECT_EQ(t.textColor, p.darkTextColor);
    EXPECT_EQ(t.iconColor, p.darkAccent);
    EXPECT_EQ(t.cardColor, p.darkScheme.surface);
    EXPECT_EQ(t.pageBackground, p.darkBackground);
    EXPECT_EQ(t.navigationScheme, p.darkScheme);
    EXPECT_GE(contrastRatio(t.navigationRail.selectedLabel, t.navigationRail.indicator), 3.0);
    EXPECT_GE(contrastRatio(t.navigationRail.selectedLabel, t.navigationRail.background),
              kReadable);
  }
  const ThemeData t = AppTheme(AppThemeMode::dark).darkTheme(std::nullopt);
  // The system mode on a dark desktop gives the same theme.
  EXPECT_EQ(AppTheme(AppThemeMode::system).activeTheme(Brightness::dark, {}, {}), t);
}

TEST(AppTheme, BlackUsesPureBlackAndTheDarkColours) {
  const SkinPalette& p = blue();
  const ThemeData t = AppTheme(AppThemeMode::black).darkTheme(std::nullopt);
  EXPECT_EQ(t.pageBackground, kBlack);
  EXPECT_EQ(t.scheme, p.darkScheme);
  EXPECT_EQ(t.semanticColors, p.darkSemanticColors);
  EXPECT_EQ(t.textColor, p.darkTextColor);
  EXPECT_EQ(t.iconColor, p.darkAccent);
  EXPECT_EQ(t.navigationRail.unselectedIcon, withOpacity(p.darkAccent, 0.72));
  EXPECT_EQ(t.navigationRail.background, 0xFF123250u);
}

TEST(AppTheme, DesktopAccentReplacesTheSchemeOfLightAndBlackOnly) {
  const ColorScheme light = schemeFromSeed(0xFFE01B24, Brightness::light);
  const ColorScheme dark = schemeFromSeed(0xFFE01B24, Brightness::dark);
  EXPECT_EQ(AppTheme(AppThemeMode::light).lightTheme(light).scheme, light);
  EXPECT_EQ(AppTheme(AppThemeMode::black).darkTheme(dark).scheme, dark);
  EXPECT_EQ(AppTheme(AppThemeMode::dark).darkTheme(dark).scheme.primary, blue().darkScheme.primary);
  // A palette that does not follow the desktop keeps its own scheme.
  const SkinPalette& green = paletteOf(AppSkin::green);
  EXPECT_EQ(AppTheme(AppThemeMode::light, green).lightTheme(light).scheme, green.lightScheme);
}

TEST(AppTheme, AppBarIsTransparentWhenHighestIsTheSurfaceAndPagesFillWithoutPicture) {
  SkinPalette p = paletteOf(AppSkin::defaultSkin);
  p.lightScheme.surfaceContainerHighest.reset();
  const ThemeData t = AppTheme(AppThemeMode::light, p).lightTheme(std::nullopt);
  EXPECT_EQ(t.appBarBackground, kTransparent);
  EXPECT_EQ(t.navigationRail.background, p.lightScheme.surface);
  EXPECT_EQ(t.pageBackground, p.lightBackground);
  EXPECT_EQ(AppTheme(AppThemeMode::dark, p).darkTheme(std::nullopt).pageBackground,
            p.darkBackground);
  EXPECT_EQ(AppTheme(AppThemeMode::black, p).darkTheme(std::nullopt).pageBackground, kBlack);
}

// The preferences store in a private directory; `failWrites` makes every write fail.
struct StoreFixture {
  testing::TempDataHome home;
  bool failWrites = false;
  std::unique_ptr<preferences::Store> store =
      tk::prefs::Preferences::load({.file = home.path() / "prefs.json",
                                    .keyPrefix = "vexlane.",
                                    .write = {.beforeRename = [this](const std::filesystem::path&) {
                                      if (failWrites) throw std::runtime_error("disk full");
                                    }}});
};

TEST(ThemePreferences, ReadsTheStoredModeAndFallsBackToSystem) {
  struct Case {
    std::optional<tk::prefs::PrefValue> stored;
    AppThemeMode expected;
  };
  const Case cases[] = {
      {std::nullopt, AppThemeMode::system},
      {std::string("black"), AppThemeMode::black},
      {std::string("light"), AppThemeMode::light},
      {std::string("purple"), AppThemeMode::system},
      {true, AppThemeMode::system},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    if (c.stored) {
      ASSERT_TRUE(f.store->set(kThemeModePreferenceKey, *c.stored));
    }
    EXPECT_EQ(ThemePreferences(*f.store).state(), c.expected);
  }
}

TEST(ThemePreferences, ChangeTellsListenersAtOnceAndStoresTheName) {
  StoreFixture f;
  ThemePreferences prefs(*f.store);
  std::vector<AppThemeMode> seen;
  std::vector<std::optional<std::string>> storedWhenTold;
  prefs.addListener([&](AppThemeMode m) {
    seen.push_back(m);
    storedWhenTold.push_back(f.store->getString(kThemeModePreferenceKey));
  });
  ASSERT_TRUE(prefs.changeThemeMode(AppThemeMode::dark));
  EXPECT_EQ(seen, std::vector{AppThemeMode::dark});
  // Listeners hear of the new mode before the store is written.
  EXPECT_EQ(storedWhenTold, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(f.store->getString(kThemeModePreferenceKey), "dark");
  EXPECT_EQ(ThemePreferences(*f.store).state(), AppThemeMode::dark);

  // A failed write reaches the caller; the mode holds for this run.
  f.failWrites = true;
  auto failed = prefs.changeThemeMode(AppThemeMode::black);
  EXPECT_FALSE(failed);
  EXPECT_EQ(prefs.state(), AppThemeMode::black);
  EXPECT_EQ(f.store->getString(kThemeModePreferenceKey), "dark");
}

class FakeSink : public ThemeSink {
 public:
  void setToolkitMode(AppThemeMode mode) override {
    modes.push_back(mode);
    toolkitDark = mode == AppThemeMode::black;
  }
  std::expected<void, std::string> apply(const ThemeData& theme) override {
    applied.push_back(theme);
    return {};
  }
  std::vector<AppThemeMode> modes;
  std::vector<ThemeData> applied;
  bool toolkitDark = false;
};

TEST(ThemeController, FollowsTheModeAndInTheSystemModeTheDesktop) {
  StoreFixture f;
  ThemePreferences prefs(*f.store);
  FakeSink sink;
  Brightness desktop = Brightness::light;
  std::optional<Argb> accent;
  DesktopAppearance appearance{.brightness = [&] { return desktop; },
                               .accentColor = [&] { return accent; }};
  ThemeController controller(prefs, sink, appearance);
  ASSERT_EQ(sink.applied.size(), 1u);
  EXPECT_EQ(sink.applied.back().brightness, Brightness::light);

  desktop = Brightness::dark;
  controller.refresh();
  ASSERT_EQ(sink.applied.size(), 2u);
  EXPECT_EQ(sink.applied.back().brightness, Brightness::dark);
  EXPECT_EQ(sink.applied.back().semanticColors, blue().darkSemanticColors);

  // Nothing changed: nothing is re-applied.
  controller.refresh();
  EXPECT_EQ(sink.applied.size(), 2u);

  ASSERT_TRUE(prefs.changeThemeMode(AppThemeMode::light));
  EXPECT_EQ(sink.applied.back().brightness, Brightness::light);
  EXPECT_EQ(sink.modes.back(), AppThemeMode::light);

  accent = 0xFFE01B24;
  ASSERT_TRUE(prefs.changeThemeMode(AppThemeMode::black));
  EXPECT_TRUE(sink.toolkitDark);
  EXPECT_EQ(sink.applied.back().pageBackground, kBlack);
  EXPECT_EQ(sink.applied.back().scheme, schemeFromSeed(0xFFE01B24, Brightness::dark));
  EXPECT_EQ(controller.current(), sink.applied.back());
}

bool initGtk() {
  if (!tk::testing::openTestDisplay()) return false;
  Gtk::Main::init_gtkmm_internals();
  return true;
}

TEST(ThemeCss, EveryThemeParsesWithoutErrors) {
  ASSERT_TRUE(initGtk()) << "this test needs a display (run under Xvfb)";
  std::vector<ThemeData> themes = {
      AppTheme(AppThemeMode::light).lightTheme(std::nullopt),
      AppTheme(AppThemeMode::dark).darkTheme(std::nullopt),
      AppTheme(AppThemeMode::black).darkTheme(std::nullopt),
      AppTheme(AppThemeMode::light, paletteOf(AppSkin::green)).lightTheme(std::nullopt),
  };
  ThemeData withFont = themes[0];
  withFont.fontFamily = "Cantarell";
  themes.push_back(withFont);
  // A name that tries to end the string and add a rule stays one string.
  withFont.fontFamily = "Evil\"; } * { color: red; } x { a: \"\\\n";
  themes.push_back(withFont);
  for (const auto& theme : themes) {
    auto provider = Gtk::CssProvider::create();
    std::vector<std::string> errors;
    provider->signal_parsing_error().connect([&](const Glib::RefPtr<const Gtk::CssSection>& section,
                                                 const Glib::Error& e) {
      errors.push_back("line " + std::to_string(section->get_start_line() + 1) + ": " + e.what());
    });
    const std::string css = themeCss(theme);
    EXPECT_NO_THROW(provider->load_from_data(css));
    EXPECT_TRUE(errors.empty()) << errors.front() << "\n" << css;
    // Only the sheet's own rules were read.
    EXPECT_EQ(provider->to_string().find("\n* {"), std::string::npos) << provider->to_string();
  }
}

// In the dark theme a page's lists and a card's buttons take the theme's colours, not the
// toolkit's neutral greys.
TEST(ThemeCss, ListsAndCardButtonsTakeTheThemesColours) {
  ASSERT_TRUE(initGtk()) << "this test needs a display (run under Xvfb)";
  GtkThemeSink sink;
  sink.setToolkitMode(AppThemeMode::dark);
  const ThemeData dark = AppTheme(AppThemeMode::dark).darkTheme(std::nullopt);
  ASSERT_TRUE(sink.apply(dark));
  Gtk::Window window;
  Gtk::Box page(Gtk::ORIENTATION_VERTICAL);
  page.get_style_context()->add_class("vex-page");
  Gtk::ListBox list;
  list.append(*Gtk::make_managed<Gtk::Label>("Logs"));
  Gtk::Box card;
  card.get_style_context()->add_class("vex-card");
  Gtk::Button buy("Buy Now");
  card.pack_start(buy);
  page.pack_start(list);
  page.pack_start(card);
  window.add(page);
  window.show_all();
  auto background = [](Gtk::Widget& w) {
    GdkRGBA* rgba = nullptr;
    auto style = w.get_style_context();
    gtk_style_context_get(style->gobj(), static_cast<GtkStateFlags>(style->get_state()),
                          "background-color", &rgba, nullptr);
    const Argb argb = argbOf(0xFF, static_cast<std::uint8_t>(std::lround(rgba->red * 255)),
                             static_cast<std::uint8_t>(std::lround(rgba->green * 255)),
                             static_cast<std::uint8_t>(std::lround(rgba->blue * 255)));
    gdk_rgba_free(rgba);
    return argb;
  };
  EXPECT_EQ(background(list), dark.cardColor | 0xFF000000u);
  EXPECT_EQ(background(buy), dark.scheme.primaryContainer | 0xFF000000u);
  window.remove();
  sink.setToolkitMode(AppThemeMode::system);
}

TEST(ThemeCss, GtkSinkStylesWidgetsAndSetsTheDarkPreference) {
  ASSERT_TRUE(initGtk()) << "this test needs a display (run under Xvfb)";
  auto settings = Gtk::Settings::get_default();
  settings->property_gtk_application_prefer_dark_theme() = true;  // the desktop's own choice
  {
    GtkThemeSink sink;
    Gtk::Window window;
    Gtk::Label label("ok");
    label.get_style_context()->add_class("vex-danger");
    window.add(label);
    window.show_all();

    sink.setToolkitMode(AppThemeMode::light);
    EXPECT_FALSE(settings->property_gtk_application_prefer_dark_theme().get_value());
    ASSERT_TRUE(sink.apply(AppTheme(AppThemeMode::light).lightTheme(std::nullopt)));
    Gdk::RGBA color = label.get_style_context()->get_color(label.get_state_flags());
    EXPECT_NEAR(color.get_red(), 0xFF / 255.0, 1e-3);
    EXPECT_NEAR(color.get_green(), 0x5A / 255.0, 1e-3);

    sink.setToolkitMode(AppThemeMode::dark);
    EXPECT_TRUE(settings->property_gtk_application_prefer_dark_theme().get_value());
    sink.setToolkitMode(AppThemeMode::black);
    EXPECT_TRUE(settings->property_gtk_application_prefer_dark_theme().get_value());
    ASSERT_TRUE(sink.apply(AppTheme(AppThemeMode::black).darkTheme(std::nullopt)));
    color = label.get_style_context()->get_color(label.get_state_flags());
    EXPECT_NEAR(color.get_green(), 0x7A / 255.0, 1e-3);

    Gdk::RGBA hint;
    EXPECT_TRUE(label.get_style_context()->lookup_color("vex_hint", hint));

    // The system mode gives the desktop its own value back.
    sink.setToolkitMode(AppThemeMode::light);
    sink.setToolkitMode(AppThemeMode::system);
    EXPECT_TRUE(settings->property_gtk_application_prefer_dark_theme().get_value());
  }
  settings->property_gtk_application_prefer_dark_theme() = false;
}

class FakeDesktop : public tk::plugins::DesktopIntegration {
 public:
  tk::plugins::Brightness brightness() override {
    return dark ? tk::plugins::Brightness::kDark : tk::plugins::Brightness::kLight;
  }
  tk::plugins::Listeners::Handle addBrightnessListener(std::function<void()> cb) override {
    return listeners.add(std::move(cb));
  }
  void removeBrightnessListener(tk::plugins::Listeners::Handle h) override { listeners.remove(h); }
  void readClipboardText(std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void setClipboardText(std::string_view) override {}
  bool dark = false;
  tk::plugins::Listeners listeners;
};

Gdk::RGBA backgroundOf(Gtk::Widget& w) {
  GdkRGBA* c = nullptr;
  gtk_style_context_get(w.get_style_context()->gobj(), GTK_STATE_FLAG_NORMAL, "background-color",
                        &c, nullptr);
  Gdk::RGBA out(c, false);  // takes the returned copy
  return out;
}

TEST(ThemeCss, ServiceRestylesWhenTheDesktopTurnsDark) {
  ASSERT_TRUE(initGtk()) << "this test needs a display (run under Xvfb)";
  StoreFixture f;
  FakeDesktop desktop;
  Gtk::Window window;
  Gtk::Box rail;
  rail.get_style_context()->add_class("vex-navigation-rail");
  window.add(rail);
  window.show_all();
  {
    AppThemeService theme(*f.store, &desktop, nullptr);
    EXPECT_EQ(theme.controller().current().brightness, Brightness::light);
    EXPECT_NEAR(backgroundOf(rail).get_blue(), 0xFF / 255.0, 1e-3);  // 0xFFD2E3FF

    desktop.dark = true;
    desktop.listeners.notify();
    EXPECT_EQ(theme.controller().current().brightness, Brightness::dark);
    EXPECT_NEAR(backgroundOf(rail).get_blue(), 0x50 / 255.0, 1e-3);  // 0xFF123250

    // An explicit light mode ignores the desktop.
    ASSERT_TRUE(theme.preferences().changeThemeMode(AppThemeMode::light));
    EXPECT_NEAR(backgroundOf(rail).get_blue(), 0xFF / 255.0, 1e-3);
  }
  // Gone with the service: its listener too.
  EXPECT_TRUE(desktop.listeners.empty());
}

}  // namespace
}  // namespace app::core::theme
