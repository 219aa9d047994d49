#include "app/startup/intro_services.h"

#include "app/core/endpoints/endpoints.h"
#include "app/startup/uri_log.h"

namespace app::startup {
namespace {

// Without the plug-in the zone is unknown, so the choice asks the geo-IP service.
class NoTimeZone final : public tk::plugins::TimeZoneSource {
 public:
  std::string localTimeZone() override { return ""; }
};

}  // namespace

IntroServices::IntroServices(Deps deps)
    : deps_(std::move(deps)),
      translations_(*deps_.locale),
      region_(*deps_.container),
      zones_(features::intro::ZoneCountryTable::load()),
      geoIp_(std::make_unique<features::intro::GeoIpServiceLookup>(
          core::endpoints::current().get("geo_ip"))),
      uris_(launcher_, logUri) {
  if (!deps_.timeZone) {
    utc_ = std::make_unique<NoTimeZone>();
    deps_.timeZone = utc_.get();
  }
  selector_ = std::make_unique<features::intro::AutoRegionSelector>(
      *deps_.timeZone, zones_, region_,
      [locale = deps_.locale](core::localization::AppLocale l) { return locale->changeLocale(l); },
      *geoIp_);
  controller_ =
      std::make_unique<features::intro::IntroController>(features::intro::IntroController::Deps{
          .autoSelectRegion = [this] { return selector_->autoSelectRegion(); },
          .analytics = deps_.analytics,
          .completeIntro = [general =
                                deps_.general] { return general->introCompleted.update(true); }});
}

features::intro::IntroPageServices IntroServices::page() {
  return {.controller = controller_.get(),
          .locale = deps_.locale,
          .translations = &translations_,
          .region = &region_,
          .analytics = deps_.analytics,
          .openUrl = [this](const std::string& url) { uris_.tryLaunch(url); },
          .termsUrl = core::endpoints::current().get("web_host") + "/termofuse"};
}

}  // namespace app::startup
