#include "app/features/config_option/model/config_options_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/core/model/enum_table.h"
#include "app/utils/duration_words.h"
#include "app/utils/validators.h"
#include "base/ascii_case.h"

namespace app::features::config_option {

using core::localization::AppLocale;
using core::localization::Translations;

std::string experimentalTitle(const std::string& title, const Translations& t) {
  return title + " (" + t.settings().experimental() + ")";
}

std::vector<OptionSectionModel> configOptionSections(const Translations& t) {
  using T = OptionTile;
  const auto& cfg = t.config();
  auto x = [&t](const std::string& title) { return experimentalTitle(title, t); };
  return {
      {std::nullopt, false, {{T::logLevel, cfg.logLevel(), std::nullopt}}},
      {cfg.section().route(),
       false,
       {{T::region, t.settings().general().region(), std::nullopt},
        {T::blockAds, x(cfg.blockAds()), std::nullopt},
        {T::bypassLan, x(cfg.bypassLan()), std::nullopt},
        {T::resolveDestination, cfg.resolveDestination(), std::nullopt},
        {T::ipv6Mode, cfg.ipv6Mode(), std::nullopt}}},
      {cfg.section().dns(),
       false,
       {{T::remoteDnsAddress, cfg.remoteDnsAddress(), std::nullopt},
        {T::remoteDnsDomainStrategy, cfg.remoteDnsDomainStrategy(), std::nullopt},
        {T::directDnsAddress, cfg.directDnsAddress(), std::nullopt},
        {T::directDnsDomainStrategy, cfg.directDnsDomainStrategy(), std::nullopt},
        {T::enableDnsRouting, cfg.enableDnsRouting(), std::nullopt}}},
      {cfg.section().inbound(),
       false,
       {{T::serviceMode, cfg.serviceMode(), std::nullopt},
        {T::strictRoute, cfg.strictRoute(), std::nullopt},
        {T::tunImplementation, cfg.tunImplementation(), std::nullopt},
        {T::mixedPort, cfg.mixedPort(), std::nullopt},
        {T::tproxyPort, cfg.tproxyPort(), std::nullopt},
        {T::localDnsPort, cfg.localDnsPort(), std::nullopt},
        {T::allowConnectionFromLan, x(cfg.allowConnectionFromLan()), std::nullopt}}},
      {x(cfg.section().tlsTricks()),
       true,
       {{T::enableTlsFragment, x(cfg.enableTlsFragment()), std::nullopt},
        {T::tlsFragmentSize, cfg.tlsFragmentSize(), std::nullopt},
        {T::tlsFragmentSleep, cfg.tlsFragmentSleep(), std::nullopt},
        {T::enableTlsMixedSniCase, cfg.enableTlsMixedSniCase(), std::nullopt},
        {T::enableTlsPadding, cfg.enableTlsPadding(), std::nullopt},
        {T::tlsPaddingSize, cfg.tlsPaddingSize(), std::nullopt}}},
      {cfg.section().misc(),
       false,
       {{T::connectionTestUrl, cfg.connectionTestUrl(), std::nullopt},
        {T::urlTestInterval, cfg.urlTestInterval(), std::nullopt},
        {T::clashApiPort, cfg.clashApiPort(), std::nullopt},
        {T::useXrayCoreWhenPossible, x(cfg.useXrayCoreWhenPossible().Label()),
         cfg.useXrayCoreWhenPossible().Description()}}},
  };
}

std::string logLevelLabel(core::model::LogLevel level) {
  return base::asciiUpper(core::model::enumName(level));
}

std::string domainStrategyLabel(singbox::DomainStrategy strategy) {
  if (strategy == singbox::DomainStrategy::auto_) return "auto";
  return std::string(core::model::enumKey(strategy));
}

std::string tunImplementationLabel(singbox::TunImplementation implementation) {
  return std::string(core::model::enumName(implementation));
}

bool portInputValid(const std::string& text) { return utils::isPort(text); }

std::optional<std::int64_t> portInputValue(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return value;
}

double intervalSliderPosition(Interval interval) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(interval).count();
  return static_cast<double>(
      std::clamp<std::int64_t>(minutes, kIntervalMinMinutes, kIntervalMaxMinutes));
}

Interval intervalFromSlider(double position) {
  return std::chrono::minutes(static_cast<std::int64_t>(std::floor(position)));
}

AppLocale optionsLocale(const Translations& t) {
  return core::localization::localeFromName(t.localeTable().locale)
      .value_or(core::localization::kBaseLocale);
}

std::string intervalWords(Interval interval, AppLocale locale) {
  return utils::approximateDuration(std::chrono::duration_cast<std::chrono::seconds>(interval),
                                    locale);
}

std::string intervalSliderWords(double position, AppLocale locale) {
  return utils::approximateDuration(std::chrono::minutes(static_cast<std::int64_t>(position)),
                                    locale);
}

}  // namespace app::features::config_option
