// The core options as settings: one preference provider per option under its kebab-case key
// (`ConfigOptions`), the table of the options reachable by their path in the options document
// (`preferences`, used by export, import and reset) with the paths an anonymous export leaves out,
// and the options document built from them. `ConfigOptionRepository` hands the current document
// to the connection layer and the profile store. Main loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/model/failures.h"
#include "app/core/preferences/preference_provider.h"
#include "app/singbox/model/singbox_config_option.h"
#include "app/utils/optional_range.h"
#include "app/utils/region.h"
#include "toolkit/async/future.h"
#include "toolkit/state/container.h"

namespace app::features::config_option {

using core::preferences::PreferenceProvider;
using singbox::SingboxConfigOption;
using utils::OptionalRange;
using Interval = std::chrono::microseconds;

// One option of `preferences`, whatever its type.
class OptionPreference {
 public:
  virtual ~OptionPreference() = default;
  virtual const std::string& key() const = 0;
  virtual void reset(tk::state::Container& c) const = 0;
  // Writes a stored form given as JSON; throws when it is of the wrong type or does not convert,
  // answers false when the validator refuses it.
  virtual bool updateRaw(tk::state::Container& c, const nlohmann::json& stored) const = 0;
  virtual nlohmann::json raw(tk::state::Container& c) const = 0;
};

struct ConfigOptions {
  static const PreferenceProvider<utils::Region, std::string> region;
  static const PreferenceProvider<bool> blockAds;
  static const PreferenceProvider<bool> useXrayCoreWhenPossible;
  static const PreferenceProvider<singbox::ServiceMode, std::string> serviceMode;
  static const PreferenceProvider<core::model::LogLevel, std::string> logLevel;
  static const PreferenceProvider<bool> resolveDestination;
  static const PreferenceProvider<singbox::IPv6Mode, std::string> ipv6Mode;
  static const PreferenceProvider<std::string> remoteDnsAddress;
  static const PreferenceProvider<singbox::DomainStrategy, std::string> remoteDnsDomainStrategy;
  static const PreferenceProvider<std::string> directDnsAddress;
  static const PreferenceProvider<singbox::DomainStrategy, std::string> directDnsDomainStrategy;
  static const PreferenceProvider<std::int64_t> mixedPort;
  static const PreferenceProvider<std::int64_t> tproxyPort;
  static const PreferenceProvider<std::int64_t> localDnsPort;
  static const PreferenceProvider<singbox::TunImplementation, std::string> tunImplementation;
  static const PreferenceProvider<std::int64_t> mtu;
  static const PreferenceProvider<bool> strictRoute;
  static const PreferenceProvider<std::string> connectionTestUrl;
  static const PreferenceProvider<Interval, std::int64_t> urlTestInterval;
  static const PreferenceProvider<bool> enableClashApi;
  static const PreferenceProvider<std::int64_t> clashApiPort;
  static const PreferenceProvider<bool> bypassLan;
  static const PreferenceProvider<bool> allowConnectionFromLan;
  static const PreferenceProvider<bool> enableFakeDns;
  static const PreferenceProvider<bool> enableDnsRouting;
  static const PreferenceProvider<bool> independentDnsCache;
  static const PreferenceProvider<bool> enableMux;
  static const PreferenceProvider<bool> muxPadding;
  static const PreferenceProvider<std::int64_t> muxMaxStreams;
  static const PreferenceProvider<singbox::MuxProtocol, std::string> muxProtocol;
  static const PreferenceProvider<bool> enableTlsFragment;
  static const PreferenceProvider<OptionalRange, std::string> tlsFragmentSize;
  static const PreferenceProvider<OptionalRange, std::string> tlsFragmentSleep;
  static const PreferenceProvider<bool> enableTlsMixedSniCase;
  static const PreferenceProvider<bool> enableTlsPadding;
  static const PreferenceProvider<OptionalRange, std::string> tlsPaddingSize;
  static const PreferenceProvider<bool> enableWarp;
  static const PreferenceProvider<singbox::WarpDetourMode, std::string> warpDetourMode;
  static const PreferenceProvider<std::string> warpLicenseKey;
  static const PreferenceProvider<std::string> warpAccountId;
  static const PreferenceProvider<std::string> warpAccessToken;
  static const PreferenceProvider<std::string> warpCleanIp;
  static const PreferenceProvider<std::int64_t> warpPort;
  static const PreferenceProvider<OptionalRange, std::string> warpNoise;
  static const PreferenceProvider<OptionalRange, std::string> warpNoiseSize;
  static const PreferenceProvider<std::string> warpNoiseMode;
  static const PreferenceProvider<OptionalRange, std::string> warpNoiseDelay;
  static const PreferenceProvider<std::string> warpWireguardConfig;
  static const PreferenceProvider<std::string> warp2LicenseKey;
  static const PreferenceProvider<std::string> warp2AccountId;
  static const PreferenceProvider<std::string> warp2AccessToken;
  static const PreferenceProvider<std::string> warp2WireguardConfig;

  // The options document of the current settings, rebuilt whenever one of them changes.
  static const tk::state::Provider<SingboxConfigOption> singboxConfigOptions;
  // Whether an option marked experimental is on (read once before connecting).
  static const tk::state::Provider<bool> hasExperimentalFeatures;
  // Turns the retired TLS fragment option back off whenever it is found on.
  static const tk::state::Provider<std::monostate> disableLegacyTlsFragment;

  // Path in the options document ("mux.enable") to option, in document order (49 entries).
  static const std::vector<std::pair<std::string, const OptionPreference*>>& preferences();
  // The paths of the credentials and account ids, left out of an anonymous export.
  static const std::vector<std::string>& privatePreferencesKeys();
  // Suggestions of the DNS address and connection-test URL editors.
  static const std::vector<std::string>& dnsSuggestions();
  static const std::vector<std::string>& testUrlSuggestions();
};

// Hands out the current options document.
class ConfigOptionRepository {
 public:
  explicit ConfigOptionRepository(std::function<SingboxConfigOption()> current)
      : current_(std::move(current)) {}

  tk::Future<SingboxConfigOption> currentOptions() const;
  // The current document, or `ConfigOptionFailure.unexpected` when building it failed.
  core::model::Task<SingboxConfigOption> getFullSingboxConfigOption() const;

 private:
  std::function<SingboxConfigOption()> current_;
};

inline const tk::state::Provider<std::shared_ptr<const ConfigOptionRepository>>
    configOptionRepositoryProvider(
        [](tk::state::Ref& ref) {
          ref.watch(core::preferences::sharedPreferencesProvider);
          tk::state::Container* c = &ref.container();
          return std::make_shared<const ConfigOptionRepository>(
              [c] { return c->read(ConfigOptions::singboxConfigOptions); });
        },
        {.name = "configOptionRepositoryProvider"});

}  // namespace app::features::config_option
