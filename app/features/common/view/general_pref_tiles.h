// The four chooser tiles of the general settings and the intro page: language, theme mode,
// action at closing and region. Each shows the current value in the current language, is
// redrawn when its value or the language changes, and writes a chosen value through its source.
// Every source and `texts` must outlive the tile. Main loop thread only.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app/core/localization/locale_preferences.h"
#include "app/core/preferences/general_preferences.h"
#include "app/core/theme/theme_preferences.h"
#include "app/features/common/view/chooser_tile.h"
#include "app/utils/region.h"

namespace app::features::common {

// Where the tiles read their texts and learn of a change of language.
struct TileTexts {
  core::localization::LocalePreferences& locale;
  core::localization::CurrentTranslations& translations;
};

class LocalePrefTile : public ChooserTile {
 public:
  explicit LocalePrefTile(TileTexts texts);
  ~LocalePrefTile() override;

 private:
  TileTexts texts_;
  int languageListener_;
};

class ThemeModePrefTile : public ChooserTile {
 public:
  ThemeModePrefTile(core::theme::ThemePreferences& theme, TileTexts texts);
  ~ThemeModePrefTile() override;

 private:
  core::theme::ThemePreferences& theme_;
  TileTexts texts_;
  int themeListener_;
  int languageListener_;
};

using ActionAtCloseNotifier =
    core::preferences::PreferencesNotifier<core::preferences::ActionsAtClosing, std::string>;

class ClosingPrefTile : public ChooserTile {
 public:
  ClosingPrefTile(ActionAtCloseNotifier& actionAtClose, TileTexts texts);
  ~ClosingPrefTile() override;

 private:
  ActionAtCloseNotifier& actionAtClose_;
  TileTexts texts_;
  int valueListener_;
  int languageListener_;
};

// The two options the region tile touches: the region ("region") and the direct DNS address
// ("direct-dns-address"), whose default follows the region.
class RegionSettings {
 public:
  virtual ~RegionSettings() = default;
  virtual utils::Region region() const = 0;
  virtual std::expected<void, std::string> updateRegion(utils::Region region) = 0;
  // Back to the default of the current region.
  virtual std::expected<void, std::string> resetDirectDnsAddress() = 0;
  virtual int addListener(std::function<void()> listener) = 0;
  virtual void removeListener(int id) = 0;
};

using RegionNotifier = core::preferences::PreferencesNotifier<utils::Region, std::string>;
using TextNotifier = core::preferences::PreferencesNotifier<std::string>;

// `RegionSettings` over the options' two preference notifiers (both must outlive this).
class PreferencesRegionSettings final : public RegionSettings {
 public:
  PreferencesRegionSettings(RegionNotifier& region, TextNotifier& directDnsAddress)
      : region_(region), directDnsAddress_(directDnsAddress) {}
  utils::Region region() const override { return region_.state(); }
  std::expected<void, std::string> updateRegion(utils::Region region) override;
  std::expected<void, std::string> resetDirectDnsAddress() override;
  int addListener(std::function<void()> listener) override;
  void removeListener(int id) override { region_.removeListener(id); }

 private:
  RegionNotifier& region_;
  TextNotifier& directDnsAddress_;
};

class RegionPrefTile : public ChooserTile {
 public:
  RegionPrefTile(RegionSettings& settings, TileTexts texts);
  ~RegionPrefTile() override;

 private:
  RegionSettings& settings_;
  TileTexts texts_;
  int valueListener_;
  int languageListener_;
};

}  // namespace app::features::common
