// What the options page shows, worked out without a display: its sections in page order (a
// header each but the first, the "TLS Tricks" one the scroll target) and their tiles with their
// titles, the labels of the choices, what the port and interval editors accept and store, and
// the interval's words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/core/model/log_level.h"
#include "app/features/config_option/data/config_option_repository.h"
#include "app/singbox/model/singbox_config_enum.h"

namespace app::features::config_option {

// Every tile of the page, one per option it edits (`enableTlsFragment` is the retired switch,
// shown on and never changed).
enum class OptionTile {
  logLevel,
  region,
  blockAds,
  bypassLan,
  resolveDestination,
  ipv6Mode,
  remoteDnsAddress,
  remoteDnsDomainStrategy,
  directDnsAddress,
  directDnsDomainStrategy,
  enableDnsRouting,
  serviceMode,
  strictRoute,
  tunImplementation,
  mixedPort,
  tproxyPort,
  localDnsPort,
  allowConnectionFromLan,
  enableTlsFragment,
  tlsFragmentSize,
  tlsFragmentSleep,
  enableTlsMixedSniCase,
  enableTlsPadding,
  tlsPaddingSize,
  connectionTestUrl,
  urlTestInterval,
  clashApiPort,
  useXrayCoreWhenPossible,
};

struct OptionTileModel {
  OptionTile tile;
  std::string title;
  std::optional<std::string> subtitle;  // a fixed description under the title
  bool operator==(const OptionTileModel&) const = default;
};

struct OptionSectionModel {
  std::optional<std::string> header;  // none for the first group, under the experimental tip
  bool scrollTarget = false;          // the header a section scroll puts at the top
  std::vector<OptionTileModel> tiles;
  bool operator==(const OptionSectionModel&) const = default;
};

// "<title> (Experimental)".
std::string experimentalTitle(const std::string& title, const core::localization::Translations& t);
// The page's sections in order; a divider goes between each two.
std::vector<OptionSectionModel> configOptionSections(const core::localization::Translations& t);

// The choices' labels: the log level upper case, the domain strategy by its key ("auto" for the
// automatic one), the TUN implementation by its name.
std::string logLevelLabel(core::model::LogLevel level);
std::string domainStrategyLabel(singbox::DomainStrategy strategy);
std::string tunImplementationLabel(singbox::TunImplementation implementation);

// A port's input: accepted when it is a port; stored as its decimal value.
bool portInputValid(const std::string& text);
std::optional<std::int64_t> portInputValue(const std::string& text);

// The URL test interval on its slider: whole minutes from `kIntervalMinMinutes` to
// `kIntervalMaxMinutes`, one division a minute; a stored interval outside shows at the nearest
// end, a slider position stores its whole minutes.
inline constexpr int kIntervalMinMinutes = 1;
inline constexpr int kIntervalMaxMinutes = 60;
double intervalSliderPosition(Interval interval);
Interval intervalFromSlider(double position);
// The page's language (the base one for a locale the app does not know), and the interval and a
// slider position in its words.
core::localization::AppLocale optionsLocale(const core::localization::Translations& t);
std::string intervalWords(Interval interval, core::localization::AppLocale locale);
std::string intervalSliderWords(double position, core::localization::AppLocale locale);

}  // namespace app::features::config_option
