#include "app/features/config_option/data/config_option_repository.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "app/core/app_info/build_settings.h"
#include "app/features/config_option/model/config_option_failure.h"
#include "app/utils/validators.h"

namespace app::features::config_option {
namespace {

namespace build = core::app_info::build;
using core::model::enumFromKey;
using core::model::enumFromName;
using core::model::enumKey;
using core::model::enumName;
using core::preferences::createPreference;
using core::preferences::PreferenceSpec;
using core::preferences::PreferenceStateNotifier;
using singbox::DomainStrategy;
using singbox::IPv6Mode;
using singbox::MuxProtocol;
using singbox::ServiceMode;
using singbox::TunImplementation;
using singbox::WarpDetourMode;

template <class T, class P = T>
using Options = typename core::preferences::PreferencesEntry<T, P>::Options;

// An enumeration stored by its member's name, or by its key.
template <class E>
Options<E, std::string> storedBy(bool key) {
  Options<E, std::string> o;
  o.mapTo = [key](const E& e) { return std::string(key ? enumKey(e) : enumName(e)); };
  o.mapFrom = [key](const std::string& s) {
    auto e = key ? enumFromKey<E>(s) : enumFromName<E>(s);
    if (!e) throw std::invalid_argument("no member stored as \"" + s + "\"");
    return *e;
  };
  return o;
}

template <class E>
PreferenceSpec<E, std::string> enumSpec(std::string key, E fallback, bool byKey) {
  return {.key = std::move(key), .defaultValue = fallback, .options = storedBy<E>(byKey)};
}

Options<utils::Region, std::string> regionByName() {
  Options<utils::Region, std::string> o;
  o.mapTo = [](const utils::Region& r) { return std::string(utils::name(r)); };
  o.mapFrom = [](const std::string& s) {
    auto r = utils::regionFromName(s);
    if (!r) throw std::invalid_argument("no region named \"" + s + "\"");
    return *r;
  };
  return o;
}

// A range stored as its text; `allowEmpty` says whether the empty text is the empty range.
PreferenceSpec<OptionalRange, std::string> rangeSpec(std::string key, std::string fallback,
                                                     bool allowEmpty) {
  Options<OptionalRange, std::string> o;
  o.mapTo = [](const OptionalRange& r) { return r.format(); };
  o.mapFrom = [allowEmpty](const std::string& s) {
    auto r = OptionalRange::parse(s, allowEmpty);
    if (!r) throw std::invalid_argument(r.error());
    return *r;
  };
  return {.key = std::move(key),
          .defaultValue = *OptionalRange::parse(fallback, true),
          .options = std::move(o)};
}

bool validPort(const std::int64_t& port) { return utils::isPort(std::to_string(port)); }
bool notBlank(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
}

PreferenceSpec<std::int64_t> portSpec(std::string key, std::int64_t fallback) {
  return {.key = std::move(key), .defaultValue = fallback, .options = {.validator = validPort}};
}

template <class T>
PreferenceSpec<T> plainSpec(std::string key, T fallback) {
  return {.key = std::move(key), .defaultValue = std::move(fallback)};
}

std::string anycastResolver() { return build::kDnsAnycastResolver; }

std::vector<std::string> makeDnsSuggestions() {
  const std::string anycast = anycastResolver();
  return {"local",
          "udp://" + std::string(build::kDnsChinaResolver),
          "udp://" + anycast,
          "udp://" + std::string(build::kDnsAnycastMalwareResolver),
          "tcp://" + anycast,
          "https://" + anycast + "/dns-query",
          "https://" + std::string(build::kDnsPrivacyHost) + "/dns-query",
          build::kDnsFurtherResolver,
          build::kDnsOtherResolver};
}

std::vector<std::string> makeTestUrlSuggestions() {
  const std::string anycast = anycastResolver();
  return {"http://" + std::string(build::kTestConnectivityHost) + "/generate_204",
          "http://" + std::string(build::kTestWebHost) + "/generate_204",
          "https://" + std::string(build::kTestWebHost) + "/generate_204",
          "https://" + std::string(build::kTestContentNetworkHost),
          "http://" + std::string(build::kTestChinaPhoneHost) + "/generate_204",
          "http://" + std::string(build::kTestSourceArchiveHost),
          "http://" + std::string(build::kTestBrowserPortalHost),
          "http://" + std::string(build::kTestCaptivePortalHost) + "/hotspot-detect.html",
          "https://" + anycast,
          "http://" + anycast};
}

bool inChina(tk::state::Ref& ref) { return ref.read(ConfigOptions::region) == utils::Region::cn; }

template <class T, class P>
class TypedOptionPreference final : public OptionPreference {
 public:
  explicit TypedOptionPreference(const PreferenceProvider<T, P>& provider, std::string key)
      : provider_(provider), key_(std::move(key)) {}
  const std::string& key() const override { return key_; }
  void reset(tk::state::Container& c) const override { c.notifier(provider_).reset(); }
  bool updateRaw(tk::state::Container& c, const nlohmann::json& stored) const override {
    return c.notifier(provider_).updateRawJson(stored);
  }
  nlohmann::json raw(tk::state::Container& c) const override { return c.notifier(provider_).raw(); }

 private:
  const PreferenceProvider<T, P>& provider_;
  std::string key_;
};

template <class T, class P>
std::pair<std::string, const OptionPreference*> entry(std::string path,
                                                      const PreferenceProvider<T, P>& provider) {
  static std::vector<std::unique_ptr<OptionPreference>> owned;
  owned.push_back(std::make_unique<TypedOptionPreference<T, P>>(provider, provider.options().name));
  return {std::move(path), owned.back().get()};
}

}  // namespace

using C = ConfigOptions;

const PreferenceProvider<utils::Region, std::string> C::region =
    createPreference<utils::Region, std::string>(
        {.key = "region",
         .defaultValue = utils::Region::cn,
         .options = regionByName(),
         .possibleValues =
             std::vector<utils::Region>(utils::kAllRegions.begin(), utils::kAllRegions.end())});
const PreferenceProvider<bool> C::blockAds = createPreference(plainSpec("block-ads", false));
const PreferenceProvider<bool> C::useXrayCoreWhenPossible =
    createPreference(plainSpec("use-xray-core-when-possible", false));
const PreferenceProvider<ServiceMode, std::string> C::serviceMode = createPreference([] {
  auto s = enumSpec("service-mode", ServiceMode::systemProxy, true);
  s.possibleValues = std::vector<ServiceMode>{ServiceMode::proxy, ServiceMode::systemProxy,
                                              ServiceMode::tun, ServiceMode::tunService};
  return s;
}());
const PreferenceProvider<core::model::LogLevel, std::string> C::logLevel =
    createPreference(enumSpec("log-level", core::model::LogLevel::warn, false));
const PreferenceProvider<bool> C::resolveDestination =
    createPreference(plainSpec("resolve-destination", true));
const PreferenceProvider<IPv6Mode, std::string> C::ipv6Mode =
    createPreference(enumSpec("ipv6-mode", IPv6Mode::disable, true));
const PreferenceProvider<std::string> C::remoteDnsAddress =
    createPreference(PreferenceSpec<std::string>{.key = "remote-dns-address",
                                                 .defaultValue = "udp://" + anycastResolver(),
                                                 .options = {.validator = notBlank},
                                                 .possibleValues = makeDnsSuggestions()});
const PreferenceProvider<DomainStrategy, std::string> C::remoteDnsDomainStrategy =
    createPreference(enumSpec("remote-dns-domain-strategy", DomainStrategy::auto_, true));
const PreferenceProvider<std::string> C::directDnsAddress = createPreference(
    PreferenceSpec<std::string>{.key = "direct-dns-address",
                                .defaultValue = build::kDnsChinaResolver,
                                .options = {.validator = notBlank},
                                .defaultValueFunction =
                                    [](tk::state::Ref& ref) {
                                      return inChina(ref) ? std::string(build::kDnsChinaResolver)
                                                          : anycastResolver();
                                    },
                                .possibleValues = makeDnsSuggestions()});
const PreferenceProvider<DomainStrategy, std::string> C::directDnsDomainStrategy =
    createPreference(enumSpec("direct-dns-domain-strategy", DomainStrategy::auto_, true));
const PreferenceProvider<std::int64_t> C::mixedPort =
    createPreference(portSpec("mixed-port", 7895));
const PreferenceProvider<std::int64_t> C::tproxyPort =
    createPreference(portSpec("tproxy-port", 7896));
const PreferenceProvider<std::int64_t> C::localDnsPort =
    createPreference(portSpec("local-dns-port", 16450));
const PreferenceProvider<TunImplementation, std::string> C::tunImplementation =
    createPreference(enumSpec("tun-implementation", TunImplementation::gvisor, false));
const PreferenceProvider<std::int64_t> C::mtu =
    createPreference(plainSpec<std::int64_t>("mtu", 9000));
const PreferenceProvider<bool> C::strictRoute = createPreference(plainSpec("strict-route", true));
const PreferenceProvider<std::string> C::connectionTestUrl =
    createPreference(PreferenceSpec<std::string>{
        .key = "connection-test-url",
        .defaultValue = makeTestUrlSuggestions()[4],
        .options = {.validator =
                        [](const std::string& url) { return notBlank(url) && utils::isUrl(url); }},
        .defaultValueFunction =
            [](tk::state::Ref& ref) { return makeTestUrlSuggestions()[inChina(ref) ? 4 : 2]; },
        .possibleValues = makeTestUrlSuggestions()});
const PreferenceProvider<Interval, std::int64_t> C::urlTestInterval =
    createPreference(PreferenceSpec<Interval, std::int64_t>{
        .key = "url-test-interval",
        .defaultValue = std::chrono::seconds(600),
        .options = {
            .mapFrom = [](const std::int64_t& s) -> Interval { return std::chrono::seconds(s); },
            .mapTo =
                [](const Interval& d) {
                  return static_cast<std::int64_t>(
                      std::chrono::duration_cast<std::chrono::seconds>(d).count());
                }}});
const PreferenceProvider<bool> C::enableClashApi =
    createPreference(plainSpec("enable-clash-api", true));
const PreferenceProvider<std::int64_t> C::clashApiPort =
    createPreference(portSpec("clash-api-port", 16756));
const PreferenceProvider<bool> C::bypassLan = createPreference(plainSpec("bypass-lan", false));
const PreferenceProvider<bool> C::allowConnectionFromLan =
    createPreference(plainSpec("allow-connection-from-lan", false));
const PreferenceProvider<bool> C::enableFakeDns =
    createPreference(plainSpec("enable-fake-dns", false));
const PreferenceProvider<bool> C::enableDnsRouting =
    createPreference(plainSpec("enable-dns-routing", true));
const PreferenceProvider<bool> C::independentDnsCache =
    createPreference(plainSpec("independent-dns-cache", true));
const PreferenceProvider<bool> C::enableMux = createPreference(plainSpec("enable-mux", false));
const PreferenceProvider<bool> C::muxPadding = createPreference(plainSpec("mux-padding", false));
const PreferenceProvider<std::int64_t> C::muxMaxStreams =
    createPreference(PreferenceSpec<std::int64_t>{
        .key = "mux-max-streams",
        .defaultValue = 8,
        .options = {.validator = [](const std::int64_t& n) { return n > 0; }}});
const PreferenceProvider<MuxProtocol, std::string> C::muxProtocol =
    createPreference(enumSpec("mux-protocol", MuxProtocol::h2mux, false));
const PreferenceProvider<bool> C::enableTlsFragment =
    createPreference(plainSpec("enable-tls-fragment", false));
const PreferenceProvider<OptionalRange, std::string> C::tlsFragmentSize =
    createPreference(rangeSpec("tls-fragment-size", "10-30", false));
const PreferenceProvider<OptionalRange, std::string> C::tlsFragmentSleep =
    createPreference(rangeSpec("tls-fragment-sleep", "2-8", false));
const PreferenceProvider<bool> C::enableTlsMixedSniCase =
    createPreference(plainSpec("enable-tls-mixed-sni-case", false));
const PreferenceProvider<bool> C::enableTlsPadding =
    createPreference(plainSpec("enable-tls-padding", false));
const PreferenceProvider<OptionalRange, std::string> C::tlsPaddingSize =
    createPreference(rangeSpec("tls-padding-size", "1-1500", false));
const PreferenceProvider<bool> C::enableWarp = createPreference(plainSpec("enable-warp", false));
const PreferenceProvider<WarpDetourMode, std::string> C::warpDetourMode =
    createPreference(enumSpec("warp-detour-mode", WarpDetourMode::proxyOverWarp, false));
const PreferenceProvider<std::string> C::warpLicenseKey =
    createPreference(plainSpec<std::string>("warp-license-key", ""));
const PreferenceProvider<std::string> C::warpAccountId =
    createPreference(plainSpec<std::string>("warp-account-id", ""));
const PreferenceProvider<std::string> C::warpAccessToken =
    createPreference(plainSpec<std::string>("warp-access-token", ""));
const PreferenceProvider<std::string> C::warpCleanIp =
    createPreference(plainSpec<std::string>("warp-clean-ip", "auto"));
const PreferenceProvider<std::int64_t> C::warpPort = createPreference(portSpec("warp-port", 0));
const PreferenceProvider<OptionalRange, std::string> C::warpNoise =
    createPreference(rangeSpec("warp-noise", "1-3", true));
const PreferenceProvider<OptionalRange, std::string> C::warpNoiseSize =
    createPreference(rangeSpec("warp-noise-size", "10-30", true));
const PreferenceProvider<std::string> C::warpNoiseMode =
    createPreference(plainSpec<std::string>("warp-noise-mode", "m4"));
const PreferenceProvider<OptionalRange, std::string> C::warpNoiseDelay =
    createPreference(rangeSpec("warp-noise-delay", "10-30", true));
const PreferenceProvider<std::string> C::warpWireguardConfig =
    createPreference(plainSpec<std::string>("warp-wireguard-config", ""));
const PreferenceProvider<std::string> C::warp2LicenseKey =
    createPreference(plainSpec<std::string>("warp2s-license-key", ""));
const PreferenceProvider<std::string> C::warp2AccountId =
    createPreference(plainSpec<std::string>("warp2-account-id", ""));
const PreferenceProvider<std::string> C::warp2AccessToken =
    createPreference(plainSpec<std::string>("warp2-access-token", ""));
const PreferenceProvider<std::string> C::warp2WireguardConfig =
    createPreference(plainSpec<std::string>("warp2-wireguard-config", ""));

const tk::state::Provider<SingboxConfigOption> C::singboxConfigOptions(
    [](tk::state::Ref& ref) {
      const ServiceMode mode = ref.watch(C::serviceMode);
      SingboxConfigOption o;
      o.region = std::string(utils::name(ref.watch(C::region)));
      o.blockAds = ref.watch(C::blockAds);
      o.useXrayCoreWhenPossible = ref.watch(C::useXrayCoreWhenPossible);
      o.executeConfigAsIs = true;
      o.logLevel = ref.watch(C::logLevel);
      o.resolveDestination = ref.watch(C::resolveDestination);
      o.ipv6Mode = ref.watch(C::ipv6Mode);
      o.remoteDnsAddress = ref.watch(C::remoteDnsAddress);
      o.remoteDnsDomainStrategy = ref.watch(C::remoteDnsDomainStrategy);
      o.directDnsAddress = ref.watch(C::directDnsAddress);
      o.directDnsDomainStrategy = ref.watch(C::directDnsDomainStrategy);
      o.mixedPort = ref.watch(C::mixedPort);
      o.tproxyPort = ref.watch(C::tproxyPort);
      o.localDnsPort = ref.watch(C::localDnsPort);
      o.tunImplementation = ref.watch(C::tunImplementation);
      o.mtu = ref.watch(C::mtu);
      o.strictRoute = ref.watch(C::strictRoute);
      o.connectionTestUrl = ref.watch(C::connectionTestUrl);
      o.urlTestInterval = ref.watch(C::urlTestInterval);
      o.enableClashApi = ref.watch(C::enableClashApi);
      o.clashApiPort = ref.watch(C::clashApiPort);
      o.enableTun = mode == ServiceMode::tun;
      o.enableTunService = mode == ServiceMode::tunService;
      o.setSystemProxy = mode == ServiceMode::systemProxy;
      o.bypassLan = ref.watch(C::bypassLan);
      o.allowConnectionFromLan = ref.watch(C::allowConnectionFromLan);
      o.enableFakeDns = ref.watch(C::enableFakeDns);
      o.enableDnsRouting = ref.watch(C::enableDnsRouting);
      o.independentDnsCache = ref.watch(C::independentDnsCache);
      o.mux = {.enable = ref.watch(C::enableMux),
               .padding = ref.watch(C::muxPadding),
               .maxStreams = ref.watch(C::muxMaxStreams),
               .protocol = ref.watch(C::muxProtocol)};
      o.tlsTricks = {.enableFragment = ref.watch(C::enableTlsFragment),
                     .fragmentSize = ref.watch(C::tlsFragmentSize),
                     .fragmentSleep = ref.watch(C::tlsFragmentSleep),
                     .mixedSniCase = ref.watch(C::enableTlsMixedSniCase),
                     .enablePadding = ref.watch(C::enableTlsPadding),
                     .paddingSize = ref.watch(C::tlsPaddingSize)};
      // The WARP settings never reach the core: both records are always the disabled one.
      o.warp = singbox::SingboxWarpOption::disabled();
      o.warp2 = singbox::SingboxWarpOption::disabled();
      return o;
    },
    {.name = "singboxConfigOptions"});

const tk::state::Provider<std::monostate> C::disableLegacyTlsFragment(
    [](tk::state::Ref& ref) {
      if (ref.watch(C::enableTlsFragment)) {
        tk::state::Container* c = &ref.container();
        // After this build: a write now would rebuild the element while it builds.
        ref.container().clock().schedule(tk::Duration(0),
                                         [c] { c->notifier(C::enableTlsFragment).update(false); });
      }
      return std::monostate{};
    },
    {.name = "_disableLegacyTlsFragment", .autoDispose = true});

const tk::state::Provider<bool> C::hasExperimentalFeatures(
    [](tk::state::Ref& ref) {
      ref.watch(C::disableLegacyTlsFragment);
      return ref.watch(C::enableTlsMixedSniCase) || ref.watch(C::enableTlsPadding) ||
             ref.watch(C::enableMux) || ref.watch(C::bypassLan) ||
             ref.watch(C::allowConnectionFromLan);
    },
    {.name = "hasExperimentalFeatures", .autoDispose = true});

const std::vector<std::pair<std::string, const OptionPreference*>>& ConfigOptions::preferences() {
  static const std::vector<std::pair<std::string, const OptionPreference*>> table = {
      entry("region", C::region),
      entry("block-ads", C::blockAds),
      entry("use-xray-core-when-possible", C::useXrayCoreWhenPossible),
      entry("service-mode", C::serviceMode),
      entry("log-level", C::logLevel),
      entry("resolve-destination", C::resolveDestination),
      entry("ipv6-mode", C::ipv6Mode),
      entry("remote-dns-address", C::remoteDnsAddress),
      entry("remote-dns-domain-strategy", C::remoteDnsDomainStrategy),
      entry("direct-dns-address", C::directDnsAddress),
      entry("direct-dns-domain-strategy", C::directDnsDomainStrategy),
      entry("mixed-port", C::mixedPort),
      entry("tproxy-port", C::tproxyPort),
      entry("local-dns-port", C::localDnsPort),
      entry("tun-implementation", C::tunImplementation),
      entry("mtu", C::mtu),
      entry("strict-route", C::strictRoute),
      entry("connection-test-url", C::connectionTestUrl),
      entry("url-test-interval", C::urlTestInterval),
      entry("clash-api-port", C::clashApiPort),
      entry("bypass-lan", C::bypassLan),
      entry("allow-connection-from-lan", C::allowConnectionFromLan),
      entry("enable-dns-routing", C::enableDnsRouting),
      entry("mux.enable", C::enableMux),
      entry("mux.padding", C::muxPadding),
      entry("mux.max-streams", C::muxMaxStreams),
      entry("mux.protocol", C::muxProtocol),
      entry("tls-tricks.enable-fragment", C::enableTlsFragment),
      entry("tls-tricks.fragment-size", C::tlsFragmentSize),
      entry("tls-tricks.fragment-sleep", C::tlsFragmentSleep),
      entry("tls-tricks.mixed-sni-case", C::enableTlsMixedSniCase),
      entry("tls-tricks.enable-padding", C::enableTlsPadding),
      entry("tls-tricks.padding-size", C::tlsPaddingSize),
      entry("warp.enable", C::enableWarp),
      entry("warp.mode", C::warpDetourMode),
      entry("warp.license-key", C::warpLicenseKey),
      entry("warp.account-id", C::warpAccountId),
      entry("warp.access-token", C::warpAccessToken),
      entry("warp.clean-ip", C::warpCleanIp),
      entry("warp.clean-port", C::warpPort),
      entry("warp.noise", C::warpNoise),
      entry("warp.noise-size", C::warpNoiseSize),
      entry("warp.noise-mode", C::warpNoiseMode),
      entry("warp.noise-delay", C::warpNoiseDelay),
      entry("warp.wireguard-config", C::warpWireguardConfig),
      entry("warp2.license-key", C::warp2LicenseKey),
      entry("warp2.account-id", C::warp2AccountId),
      entry("warp2.access-token", C::warp2AccessToken),
      entry("warp2.wireguard-config", C::warp2WireguardConfig),
  };
  return table;
}

const std::vector<std::string>& ConfigOptions::privatePreferencesKeys() {
  static const std::vector<std::string> keys = {
      "warp.license-key",  "warp.access-token",  "warp.account-id",  "warp.wireguard-config",
      "warp2.license-key", "warp2.access-token", "warp2.account-id", "warp2.wireguard-config"};
  return keys;
}

const std::vector<std::string>& ConfigOptions::dnsSuggestions() {
  static const std::vector<std::string> list = makeDnsSuggestions();
  return list;
}

const std::vector<std::string>& ConfigOptions::testUrlSuggestions() {
  static const std::vector<std::string> list = makeTestUrlSuggestions();
  return list;
}

tk::Future<SingboxConfigOption> ConfigOptionRepository::currentOptions() const {
  try {
    return tk::makeValueFuture(current_());
  } catch (...) {
    return tk::makeErrorFuture<SingboxConfigOption>(std::current_exception());
  }
}

core::model::Task<SingboxConfigOption> ConfigOptionRepository::getFullSingboxConfigOption() const {
  auto current = current_;
  return core::model::exceptionHandler<SingboxConfigOption>(
      [current]() -> tk::Future<core::model::Either<SingboxConfigOption>> {
        return tk::makeValueFuture(core::model::Either<SingboxConfigOption>(current()));
      },
      [](std::exception_ptr e, std::optional<std::string> stack) -> core::model::FailurePtr {
        return std::make_shared<ConfigOptionUnexpectedFailure>(e, std::move(stack));
      });
}

}  // namespace app::features::config_option
