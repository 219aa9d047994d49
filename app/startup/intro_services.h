// The intro page's pieces in the running app: the automatic region choice over the time-zone
// plug-in, the system's zone table, the core options' region and the geo-IP endpoint; the
// language switch; the crash-report controller; the terms page below the service's web address;
// and the `IntroController` that lives while the app runs, so a change of language (which
// rebuilds the page) neither restarts the choice nor forgets that Start was pressed.
// Main loop thread only; everything passed in outlives these services.
#pragma once

#include <memory>

#include "app/core/localization/locale_preferences.h"
#include "app/core/preferences/general_preferences.h"
#include "app/features/config_option/data/config_region_settings.h"
#include "app/features/intro/notifier/auto_region_selector.h"
#include "app/features/intro/view/intro_page.h"
#include "app/utils/uri_utils.h"

namespace app::startup {

class IntroServices {
 public:
  struct Deps {
    tk::state::Container* container = nullptr;
    core::localization::LocalePreferences* locale = nullptr;
    core::preferences::GeneralPreferences* general = nullptr;
    core::analytics::AnalyticsController* analytics = nullptr;
    tk::plugins::TimeZoneSource* timeZone = nullptr;  // none: the choice goes to the geo-IP
  };
  explicit IntroServices(Deps deps);

  features::intro::IntroPageServices page();

 private:
  Deps deps_;
  core::localization::CurrentTranslations translations_;
  features::config_option::ConfigRegionSettings region_;
  features::intro::ZoneCountryTable zones_;
  std::unique_ptr<features::intro::GeoIpServiceLookup> geoIp_;
  std::unique_ptr<tk::plugins::TimeZoneSource> utc_;
  std::unique_ptr<features::intro::AutoRegionSelector> selector_;
  std::unique_ptr<features::intro::IntroController> controller_;
  utils::GioUrlLauncher launcher_;
  utils::UriUtils uris_;
};

}  // namespace app::startup
