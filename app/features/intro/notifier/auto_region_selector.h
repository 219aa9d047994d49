// The first run's guess of the routing region and the language: from the local time zone's
// country (China: cn and Simplified Chinese; Russia: ru and Russian; anywhere else: other and
// English), or, when the zone names no country or applying it fails, from the country of the
// public address. It never fails and shows nothing; on a failure region and language stay as
// they were. Main loop thread only; every collaborator outlives the selector.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app/core/localization/app_locale.h"
#include "app/core/logger/logger.h"
#include "app/features/common/view/general_pref_tiles.h"
#include "app/features/intro/data/geo_ip_lookup.h"
#include "app/features/intro/data/zone_country_table.h"
#include "app/utils/region.h"
#include "toolkit/plugins/time_zone/time_zone.h"

namespace app::features::intro {

// The region and locale for a country code (any case; the empty text included).
utils::RegionLocale regionLocaleOf(std::string_view countryCode);

class AutoRegionSelector final : public core::logger::PresLogger {
 public:
  using ChangeLocale =
      std::function<std::expected<void, std::string>(core::localization::AppLocale)>;

  AutoRegionSelector(tk::plugins::TimeZoneSource& timeZone, const ZoneCountryTable& zones,
                     common::RegionSettings& region, ChangeLocale changeLocale, GeoIpLookup& geoIp)
      : timeZone_(timeZone),
        zones_(zones),
        region_(region),
        changeLocale_(std::move(changeLocale)),
        geoIp_(geoIp) {}

  // Completes when the choice is over, whatever its outcome.
  tk::Future<void> autoSelectRegion();

 private:
  void fromTimeZone();
  tk::Future<void> fromIp();

  tk::plugins::TimeZoneSource& timeZone_;
  const ZoneCountryTable& zones_;
  common::RegionSettings& region_;
  ChangeLocale changeLocale_;
  GeoIpLookup& geoIp_;
};

}  // namespace app::features::intro
