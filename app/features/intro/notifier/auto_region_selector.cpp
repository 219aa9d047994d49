/*
 * Turns a country code into a region and a language and applies them, trying the time zone first
 * and the public address second. Both routes share the same mapping from code to choice. Settings
 * report failure as a returned value, which is turned into an exception here, so one catch per
 * route covers lookup and write errors alike.
 */
#include "app/features/intro/notifier/auto_region_selector.h"

#include <cctype>
#include <stdexcept>

namespace app::features::intro {
namespace {

using core::localization::AppLocale;
using utils::Region;

std::string describe(utils::RegionLocale choice) {
  return "Region: " + std::string(utils::name(choice.region)) +
         " Locale: " + std::string(core::localization::name(choice.locale));
}

void check(const std::expected<void, std::string>& result) {
  if (!result) throw std::runtime_error(result.error());
}

}  // namespace

utils::RegionLocale regionLocaleOf(std::string_view countryCode) {
  std::string code(countryCode);
  // The cast to unsigned char matters because toupper is undefined for negative char values. "cn"
  // becomes "CN".
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (code == "CN") return {Region::cn, AppLocale::zhCn};
  if (code == "RU") return {Region::ru, AppLocale::ru};
  return {Region::other, AppLocale::en};
}

void AutoRegionSelector::fromTimeZone() {
  std::string zone = timeZone_.localTimeZone();
  auto country = zones_.countryOf(zone);
  if (!country) throw std::runtime_error("no country for the time zone " + zone);
  auto choice = regionLocaleOf(*country);
  loggy().debug("Timezone " + describe(choice));
  check(region_.updateRegion(choice.region));
  // The direct DNS default depends on the region just written.
  check(region_.resetDirectDnsAddress());
  check(changeLocale_(choice.locale));
}

tk::Future<void> AutoRegionSelector::fromIp() {
  try {
    auto answer = co_await geoIp_.lookup();
    // This ends the route without an exception and before any write.
    if (answer.status != 200) {
      loggy().warning("Request failed with status: " + std::to_string(answer.status));
      co_return;
    }
    // An empty code maps to other and English, so a 200 answer without a country still writes a
    // choice.
    auto choice = regionLocaleOf(answer.countryCode);
    loggy().debug(describe(choice));
    check(region_.updateRegion(choice.region));
    check(changeLocale_(choice.locale));
  } catch (...) {
    loggy().warning("Could not get the local country code from ip", std::current_exception());
  }
}

tk::Future<void> AutoRegionSelector::autoSelectRegion() {
  // co_await is not allowed inside a catch handler, so this flag carries the outcome out to where
  // the second route can be awaited.
  bool done = false;
  try {
    fromTimeZone();
    done = true;
  } catch (...) {
    loggy().warning("Could not get the local country code based on timezone",
                    std::current_exception());
  }
  if (!done) co_await fromIp();
  loggy().debug("Auto Region selection finished!");
}

}  // namespace app::features::intro
