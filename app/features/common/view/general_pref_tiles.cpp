/*
 * Defines the rows for language, theme, closing action and region by giving `ChooserTile`
 * callbacks that read and write the matching preference. A row index is the only value passed
 * between dialog and tile, so within one tile the labels, the selection and the write must use the
 * same list in the same order. After construction each tile listens for changes and re-reads its
 * texts, and its destructor removes those listeners. The preference objects are held by reference
 * and must outlive the tile.
 */
#include "app/features/common/view/general_pref_tiles.h"

#include <algorithm>
#include <iterator>

namespace app::features::common {
namespace {

namespace loc = core::localization;
namespace prefs = core::preferences;
namespace theme = core::theme;

// Gives the position of `value` in the list, or -1 if it is not there. For example, `hide` in
// `kClosingActions` gives 1.
template <class Values, class T>
int indexOf(const Values& values, T value) {
  auto it = std::find(values.begin(), values.end(), value);
  return it == values.end() ? -1 : static_cast<int>(std::distance(values.begin(), it));
}

// This order is both the order of the rows and the meaning of the index: choosing row 2 writes
// `exit`. The labels, the selection and the write all go through this array, so reordering it
// keeps them consistent.
constexpr std::array<prefs::ActionsAtClosing, 3> kClosingActions = {
    prefs::ActionsAtClosing::ask, prefs::ActionsAtClosing::hide, prefs::ActionsAtClosing::exit};

}  // namespace

// The callbacks capture their own copy of `texts` instead of reading `texts_`, because the
// `ChooserTile` constructor already calls `title` and `subtitle` through `refresh`, before the
// members of this class are initialized.
LocalePrefTile::LocalePrefTile(TileTexts texts)
    : ChooserTile(
          "preferences-desktop-locale-symbolic",
          {.title = [t = texts] { return t.translations.get().settings().general().locale(); },
           .subtitle = [t = texts] { return std::string(loc::localeName(t.locale.state())); },
           .labels =
               [] {
                 std::vector<std::string> out;
                 for (auto l : loc::availableLocales()) out.emplace_back(loc::localeName(l));
                 return out;
               },
           .selected = [t = texts] { return indexOf(loc::availableLocales(), t.locale.state()); },
           .write = [t = texts](int i) -> std::expected<void, std::string> {
             // `at` throws on an index outside the list instead of reading past its end. An error
             // from `changeLocale` goes back to `ChooserTile::chosen`, which logs it.
             return t.locale.changeLocale(loc::availableLocales().at(static_cast<std::size_t>(i)));
           }}),
      texts_(texts) {
  // Registered in the constructor body, once the base and the members exist, because the listener
  // calls `refresh` on the finished tile. It also covers language changes made elsewhere.
  languageListener_ = texts_.locale.addListener([this](loc::AppLocale) { refresh(); });
}

LocalePrefTile::~LocalePrefTile() { texts_.locale.removeListener(languageListener_); }

// The labels are built when the dialog opens, so they are in the language of that moment. `prefs`
// is captured by reference and read on each call, so the subtitle and the selected row follow the
// current mode.
ThemeModePrefTile::ThemeModePrefTile(theme::ThemePreferences& prefs, TileTexts texts)
    : ChooserTile(
          "preferences-desktop-theme-symbolic",
          {.title = [t = texts] { return t.translations.get().settings().general().themeMode(); },
           .subtitle = [&prefs, t = texts] { return present(prefs.state(), t.translations.get()); },
           .labels =
               [t = texts] {
                 std::vector<std::string> out;
                 for (auto m : theme::kAllThemeModes)
                   out.push_back(present(m, t.translations.get()));
                 return out;
               },
           .selected = [&prefs] { return indexOf(theme::kAllThemeModes, prefs.state()); },
           .write =
               [&prefs](int i) {
                 return prefs.changeThemeMode(
                     theme::kAllThemeModes.at(static_cast<std::size_t>(i)));
               }}),
      theme_(prefs),
      texts_(texts) {
  // The subtitle depends on both the mode and the language, so a change of either has to refresh
  // the tile.
  themeListener_ = theme_.addListener([this](theme::AppThemeMode) { refresh(); });
  languageListener_ = texts_.locale.addListener([this](loc::AppLocale) { refresh(); });
}

// Both listeners capture `this`; one left registered would call `refresh` on a destroyed tile.
ThemeModePrefTile::~ThemeModePrefTile() {
  theme_.removeListener(themeListener_);
  texts_.locale.removeListener(languageListener_);
}

ClosingPrefTile::ClosingPrefTile(ActionAtCloseNotifier& notifier, TileTexts texts)
    : ChooserTile(
          "window-close-symbolic",
          {.title =
               [t = texts] { return t.translations.get().settings().general().actionAtClosing(); },
           .subtitle = [&notifier,
                        t = texts] { return present(notifier.state(), t.translations.get()); },
           .labels =
               [t = texts] {
                 std::vector<std::string> out;
                 for (auto a : kClosingActions) out.push_back(present(a, t.translations.get()));
                 return out;
               },
           .selected = [&notifier] { return indexOf(kClosingActions, notifier.state()); },
           .write = [&notifier](int i) -> std::expected<void, std::string> {
             const auto value = kClosingActions.at(static_cast<std::size_t>(i));
             // `update` reports failure only as false, so the message is made here and names the
             // value that was not stored.
             if (!notifier.update(value)) {
               return std::unexpected("could not store [" +
                                      std::string(prefs::actionsAtClosingName(value)) + "]");
             }
             return {};
           }}),
      actionAtClose_(notifier),
      texts_(texts) {
  // Keeps the row current when the closing action is changed by something other than this tile.
  valueListener_ =
      actionAtClose_.addListener([this](const prefs::ActionsAtClosing&) { refresh(); });
  languageListener_ = texts_.locale.addListener([this](loc::AppLocale) { refresh(); });
}

ClosingPrefTile::~ClosingPrefTile() {
  actionAtClose_.removeListener(valueListener_);
  texts_.locale.removeListener(languageListener_);
}

std::expected<void, std::string> PreferencesRegionSettings::updateRegion(utils::Region region) {
  if (!region_.update(region)) {
    return std::unexpected("could not store the region [" + std::string(utils::name(region)) + "]");
  }
  return {};
}

std::expected<void, std::string> PreferencesRegionSettings::resetDirectDnsAddress() {
  directDnsAddress_.reset();
  // Success is judged by the store: a key still present after the reset means the stored address
  // was not removed. Once the key is gone, the default applies.
  if (directDnsAddress_.entry().store().contains(directDnsAddress_.entry().key())) {
    return std::unexpected("could not reset the direct DNS address");
  }
  return {};
}

// Wraps a listener that takes no value for the region notifier, which passes one. The returned id
// is the notifier's own and is the one needed to remove the listener.
int PreferencesRegionSettings::addListener(std::function<void()> listener) {
  return region_.addListener(
      [listener = std::move(listener)](const utils::Region&) { listener(); });
}

// Differs from the other tiles in that one choice changes two settings, the region and the direct
// DNS address. Both go through `RegionSettings`, so the tile does not touch the store itself.
RegionPrefTile::RegionPrefTile(RegionSettings& settings, TileTexts texts)
    : ChooserTile(
          "mark-location-symbolic",
          {.title = [t = texts] { return t.translations.get().settings().general().region(); },
           .subtitle =
               [&settings, t = texts] {
                 return utils::present(settings.region(), t.translations.get());
               },
           .labels =
               [t = texts] {
                 std::vector<std::string> out;
                 for (auto r : utils::kAllRegions)
                   out.push_back(utils::present(r, t.translations.get()));
                 return out;
               },
           .selected = [&settings] { return indexOf(utils::kAllRegions, settings.region()); },
           .write = [&settings](int i) -> std::expected<void, std::string> {
             // The direct DNS address's default depends on the region: reset it after the region
             // is stored, so it follows the new one.
             if (auto r = settings.updateRegion(utils::kAllRegions.at(static_cast<std::size_t>(i)));
                 !r) {
               // If the region could not be stored, the address is left untouched, so a custom
               // address is not lost for a region that did not change.
               return r;
             }
             // By now the region is stored, so an error returned from here concerns the address
             // alone.
             return settings.resetDirectDnsAddress();
           }}),
      settings_(settings),
      texts_(texts) {
  valueListener_ = settings_.addListener([this] { refresh(); });
  languageListener_ = texts_.locale.addListener([this](loc::AppLocale) { refresh(); });
}

// Removes each listener from the object it was added to, which is why `settings_` and the locale
// must still exist at this point.
RegionPrefTile::~RegionPrefTile() {
  settings_.removeListener(valueListener_);
  texts_.locale.removeListener(languageListener_);
}

}  // namespace app::features::common
