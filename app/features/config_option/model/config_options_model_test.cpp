#include "app/features/config_option/model/config_options_model.h"

#include <gtest/gtest.h>

namespace app::features::config_option {
namespace {

using namespace std::chrono_literals;
using T = OptionTile;

TEST(ConfigOptionsModel, SectionsInPageOrderWithTheirHeadersAndTiles) {
  core::localization::Translations t;
  const auto sections = configOptionSections(t);
  struct Case {
    std::optional<std::string> header;
    bool scrollTarget;
    std::vector<OptionTile> tiles;
  };
  const Case cases[] = {
      {std::nullopt, false, {T::logLevel}},
      {"Route Options",
       false,
       {T::region, T::blockAds, T::bypassLan, T::resolveDestination, T::ipv6Mode}},
      {"DNS Options",
       false,
       {T::remoteDnsAddress, T::remoteDnsDomainStrategy, T::directDnsAddress,
        T::directDnsDomainStrategy, T::enableDnsRouting}},
      {"Inbound Options",
       false,
       {T::serviceMode, T::strictRoute, T::tunImplementation, T::mixedPort, T::tproxyPort,
        T::localDnsPort, T::allowConnectionFromLan}},
      {"TLS Tricks (Experimental)",
       true,
       {T::enableTlsFragment, T::tlsFragmentSize, T::tlsFragmentSleep, T::enableTlsMixedSniCase,
        T::enableTlsPadding, T::tlsPaddingSize}},
      {"Misc Options",
       false,
       {T::connectionTestUrl, T::urlTestInterval, T::clashApiPort, T::useXrayCoreWhenPossible}},
  };
  ASSERT_EQ(sections.size(), std::size(cases));
  for (std::size_t i = 0; i < sections.size(); ++i) {
    EXPECT_EQ(sections[i].header, cases[i].header) << i;
    EXPECT_EQ(sections[i].scrollTarget, cases[i].scrollTarget) << i;
    std::vector<OptionTile> tiles;
    for (const auto& tile : sections[i].tiles) tiles.push_back(tile.tile);
    EXPECT_EQ(tiles, cases[i].tiles) << i;
  }
}

TEST(ConfigOptionsModel, TitlesCarryTheExperimentalSuffixWhereTheOptionIsExperimental) {
  core::localization::Translations t;
  const auto fr = core::localization::build(core::localization::AppLocale::fr).value();
  std::vector<OptionTileModel> tiles;
  for (const auto& s : configOptionSections(t)) {
    tiles.insert(tiles.end(), s.tiles.begin(), s.tiles.end());
  }
  auto find = [&](OptionTile which) {
    for (const auto& tile : tiles) {
      if (tile.tile == which) return tile;
    }
    return OptionTileModel{which, "<none>", std::nullopt};
  };
  const OptionTileModel cases[] = {
      {T::logLevel, "Log Level", std::nullopt},
      {T::region, "Region", std::nullopt},
      {T::blockAds, "Block Advertisements (Experimental)", std::nullopt},
      {T::resolveDestination, "Resolve Destination", std::nullopt},
      {T::allowConnectionFromLan, "Share VPN in Local Network (Experimental)", std::nullopt},
      {T::enableTlsFragment, "Enable TLS Fragment (Experimental)", std::nullopt},
      {T::urlTestInterval, "URL Test Interval", std::nullopt},
      {T::useXrayCoreWhenPossible, "Use Xray-core When Possible (Experimental)",
       t.config().useXrayCoreWhenPossible().Description()},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.tile), c) << c.title;
  // The suffix is in the page's language.
  EXPECT_EQ(experimentalTitle("X", *fr), "X (" + fr->settings().experimental() + ")");
  EXPECT_NE(fr->settings().experimental(), t.settings().experimental());
}

TEST(ConfigOptionsModel, ChoiceLabels) {
  using singbox::DomainStrategy;
  using singbox::TunImplementation;
  EXPECT_EQ(logLevelLabel(core::model::LogLevel::warn), "WARN");
  EXPECT_EQ(logLevelLabel(core::model::LogLevel::trace), "TRACE");
  const std::pair<DomainStrategy, std::string> strategies[] = {
      {DomainStrategy::auto_, "auto"},
      {DomainStrategy::preferIpv6, "prefer_ipv6"},
      {DomainStrategy::ipv4Only, "ipv4_only"},
  };
  for (const auto& [s, label] : strategies) EXPECT_EQ(domainStrategyLabel(s), label) << label;
  EXPECT_EQ(tunImplementationLabel(TunImplementation::gvisor), "gvisor");
  EXPECT_EQ(tunImplementationLabel(TunImplementation::mixed), "mixed");
}

TEST(ConfigOptionsModel, PortInputIsAcceptedAsAPortAndStoredAsItsValue) {
  struct Case {
    std::string text;
    bool valid;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"2080", true, 2080},    {"65535", true, 65535},    {"0", false, 0},
      {"70000", false, 70000}, {"", false, std::nullopt}, {"80a", false, std::nullopt},
      {"-1", false, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portInputValid(c.text), c.valid) << c.text;
    EXPECT_EQ(portInputValue(c.text), c.value) << c.text;
  }
}

TEST(ConfigOptionsModel, IntervalSliderInWholeMinutesWithinItsRange) {
  struct Case {
    Interval stored;
    double position;
  };
  const Case cases[] = {{30s, 1}, {600s, 10}, {659s, 10}, {7200s, 60}, {0s, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(intervalSliderPosition(c.stored), c.position) << c.stored.count();
  }
  const std::pair<double, Interval> stores[] = {{15, 15min}, {15.9, 15min}, {1, 1min}, {60, 60min}};
  for (const auto& [position, interval] : stores) {
    EXPECT_EQ(intervalFromSlider(position), interval) << position;
  }
}

TEST(ConfigOptionsModel, IntervalInWordsOfThePageLanguage) {
  core::localization::Translations en;
  const auto ru = core::localization::build(core::localization::AppLocale::ru).value();
  EXPECT_EQ(intervalWords(10min, optionsLocale(en)), "10 minutes");
  EXPECT_EQ(intervalWords(10min, optionsLocale(*ru)), "10 минут");
  EXPECT_EQ(intervalSliderWords(15, optionsLocale(en)), "15 minutes");
}

}  // namespace
}  // namespace app::features::config_option
