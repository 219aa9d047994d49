#include "app/features/config_option/data/config_option_repository.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/app_info/build_settings.h"
#include "app/core/preferences/shared_preferences.h"
#include "app/core/testing/test_support.h"
#include "app/features/config_option/model/config_option_failure.h"
#include "base/testing/test_paths.h"
#include "toolkit/async/main_loop.h"
#include "toolkit/async/virtual_clock.h"

namespace app::features::config_option {
namespace {

using namespace std::chrono_literals;
using core::preferences::sharedPreferencesProvider;
using core::preferences::Store;
using core::testing::readFile;
using core::testing::TempDataHome;
using Json = nlohmann::ordered_json;

// A fresh preferences store in a private directory, and containers reading it.
struct Options {
  TempDataHome home;
  tk::prefs::MemorySecretStore secrets;
  std::unique_ptr<Store> store = core::preferences::loadSharedPreferences(home.path(), secrets);
  tk::VirtualClock clock;

  std::unique_ptr<tk::state::Container> container() {
    return std::make_unique<tk::state::Container>(
        std::vector{sharedPreferencesProvider.overrideWithValue(store.get())}, clock);
  }
  std::string file() const {
    return readFile(home.path() / core::preferences::kPreferencesFileName);
  }
};

const OptionPreference& preferenceOf(const std::string& key) {
  for (const auto& [path, p] : ConfigOptions::preferences()) {
    if (p->key() == key) return *p;
  }
  throw std::out_of_range(key);
}

TEST(ConfigOptions, DefaultDocumentIsTheGoldenText) {
  Options o;
  auto c = o.container();
  const Json document = c->read(ConfigOptions::singboxConfigOptions).toJson();
  const auto golden = std::filesystem::path(::base::testing::sourceDir()) /
                      "app/features/config_option/testdata/default_options.json";
  EXPECT_EQ(document.dump(2) + "\n", readFile(golden));
  EXPECT_EQ(document.size(), 34u);
  EXPECT_EQ(document["warp"].size(), 12u);
  EXPECT_EQ(document["warp2"], document["warp"]);
}

TEST(ConfigOptions, TablesListThePathsInDocumentOrder) {
  const auto& table = ConfigOptions::preferences();
  ASSERT_EQ(table.size(), 49u);
  EXPECT_EQ(table.front().first, "region");
  EXPECT_EQ(table[3].first, "service-mode");
  EXPECT_EQ(table.back().first, "warp2.wireguard-config");
  EXPECT_EQ(preferenceOf("warp2s-license-key").key(), "warp2s-license-key");
  for (const auto& path : ConfigOptions::privatePreferencesKeys()) {
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](auto& e) { return e.first == path; }))
        << path;
  }
  EXPECT_EQ(ConfigOptions::dnsSuggestions().size(), 9u);
  EXPECT_EQ(ConfigOptions::testUrlSuggestions().size(), 10u);
}

// A value found in the store reads as its option's value; `raw` shows which one.
TEST(ConfigOptions, StoredFormsReadBackOrFallBackToTheDefault) {
  struct Case {
    const char* key;
    tk::prefs::PrefValue stored;
    Json raw;
  };
  const std::vector<Case> cases = {
      {"service-mode", std::string("vpn-service"), "vpn-service"},
      {"service-mode", std::string("tunService"), "system-proxy"},
      {"ipv6-mode", std::string("enable"), "ipv4_only"},
      {"ipv6-mode", std::string("prefer_ipv4"), "prefer_ipv4"},
      {"remote-dns-domain-strategy", std::string(""), ""},
      {"direct-dns-domain-strategy", std::string("ipv6Only"), ""},
      {"log-level", std::string("debug"), "debug"},
      {"log-level", std::string("INFO"), "warn"},
      {"region", std::string("ir"), "ir"},
      {"region", std::string("xx"), "cn"},
      {"tun-implementation", std::string("mixed"), "mixed"},
      {"mux-protocol", std::string("smux"), "smux"},
      {"warp-detour-mode", std::string("warpOverProxy"), "warpOverProxy"},
      {"warp-detour-mode", std::string("warp_over_proxy"), "proxyOverWarp"},
      {"tls-fragment-size", std::string(""), "10-30"},
      {"tls-fragment-size", std::string("1-2-3"), "10-30"},
      {"tls-padding-size", std::string("100-200"), "100-200"},
      {"warp-noise", std::string(""), ""},
      {"warp-noise", std::string("5"), "5"},
      {"mixed-port", std::int64_t{0}, 7895},
      {"mixed-port", std::int64_t{70000}, 7895},
      {"mixed-port", std::int64_t{65535}, 65535},
      {"mixed-port", std::string("2080"), 7895},
      {"mux-max-streams", std::int64_t{0}, 8},
      {"url-test-interval", std::int64_t{90}, 90},
      {"url-test-interval", std::string("90"), 600},
      {"remote-dns-address", std::string("  "),
       "udp://" + std::string(core::app_info::build::kDnsAnycastResolver)},
      {"connection-test-url", std::string("ftp://files.example.org/x"),
       "ftp://files.example.org/x"},
      {"block-ads", true, true},
      {"block-ads", std::string("true"), false},
  };
  for (const auto& k : cases) {
    Options o;
    ASSERT_TRUE(o.store->set(k.key, k.stored));
    auto c = o.container();
    EXPECT_EQ(preferenceOf(k.key).raw(*c), k.raw) << k.key;
  }
}

TEST(ConfigOptions, ValidatorsRefuseWritesAndKeepTheStoredValue) {
  struct Case {
    const char* key;
    Json value;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"mixed-port", 65535, true},
      {"mixed-port", 65536, false},
      {"tproxy-port", 0, false},
      {"clash-api-port", 1, true},
      {"warp-port", 0, false},
      {"mux-max-streams", 0, false},
      {"mux-max-streams", 1, true},
      {"remote-dns-address", " \t", false},
      {"direct-dns-address", "tcp://9.9.9.9", true},
      {"connection-test-url", "generate_204", false},
      {"connection-test-url", "https://check.example.net/204", true},
      {"mtu", 0, true},
  };
  for (const auto& k : cases) {
    Options o;
    auto c = o.container();
    const auto& p = preferenceOf(k.key);
    const Json before = p.raw(*c);
    EXPECT_EQ(p.updateRaw(*c, k.value), k.stored) << k.key << " " << k.value;
    EXPECT_EQ(p.raw(*c), k.stored ? k.value : before) << k.key;
    EXPECT_EQ(o.store->contains(k.key), k.stored) << k.key;
  }
  // Conversions that fail throw, for the import to report.
  Options o;
  auto c = o.container();
  EXPECT_THROW(preferenceOf("log-level").updateRaw(*c, "loud"), std::exception);
  EXPECT_THROW(preferenceOf("mtu").updateRaw(*c, "1500"), std::exception);
  EXPECT_THROW(preferenceOf("tls-fragment-size").updateRaw(*c, "a-b"), std::exception);
}

TEST(ConfigOptions, RegionDefaultsFollowTheRegionWhenTheProviderIsBuilt) {
  Options o;
  auto c = o.container();
  const std::string china = core::app_info::build::kDnsChinaResolver;
  const std::string anycast = core::app_info::build::kDnsAnycastResolver;
  const auto& urls = ConfigOptions::testUrlSuggestions();
  EXPECT_EQ(c->read(ConfigOptions::region), utils::Region::cn);
  EXPECT_EQ(c->read(ConfigOptions::directDnsAddress), china);
  EXPECT_EQ(c->read(ConfigOptions::connectionTestUrl), urls[4]);

  ASSERT_TRUE(c->notifier(ConfigOptions::region).update(utils::Region::ir));
  c->notifier(ConfigOptions::directDnsAddress).reset();
  EXPECT_EQ(c->read(ConfigOptions::directDnsAddress), anycast);
  EXPECT_EQ(c->read(ConfigOptions::connectionTestUrl), urls[4]);
  c->notifier(ConfigOptions::connectionTestUrl).reset();
  EXPECT_EQ(c->read(ConfigOptions::connectionTestUrl), urls[2]);
  EXPECT_EQ(c->read(ConfigOptions::singboxConfigOptions).region, "ir");
}

TEST(ConfigOptions, ServiceModeSetsExactlyItsCaptureFlag) {
  using singbox::ServiceMode;
  struct Case {
    ServiceMode mode;
    bool tun, tunService, systemProxy;
  };
  Options o;
  auto c = o.container();
  for (const auto& k : {Case{ServiceMode::proxy, false, false, false},
                        Case{ServiceMode::systemProxy, false, false, true},
                        Case{ServiceMode::tun, true, false, false},
                        Case{ServiceMode::tunService, false, true, false}}) {
    c->notifier(ConfigOptions::serviceMode).update(k.mode);
    const auto& doc = c->read(ConfigOptions::singboxConfigOptions);
    EXPECT_EQ(doc.enableTun, k.tun);
    EXPECT_EQ(doc.enableTunService, k.tunService);
    EXPECT_EQ(doc.setSystemProxy, k.systemProxy);
  }
}

// Credentials sit in the secret store, never in the plain file or the log; values an older build
// left in the file move there when the store is loaded, before anything reads them.
TEST(ConfigOptions, CredentialsLiveInTheSecretStore) {
  TempDataHome home;
  {
    std::ofstream(home.path() / core::preferences::kPreferencesFileName)
        << R"({"vexlane.warp-license-key": "LIC-PLAIN", "vexlane.warp2-wireguard-config": "WG-PLAIN",)"
        << R"( "vexlane.client_session_cookie": "COOKIE-PLAIN", "vexlane.warp-account-id": "acc-1",)"
        << R"( "vexlane.mtu": 1400})";
  }
  tk::prefs::MemorySecretStore secrets;
  auto store = core::preferences::loadSharedPreferences(home.path(), secrets);
  const std::string file = readFile(home.path() / core::preferences::kPreferencesFileName);
  for (const char* secret : {"LIC-PLAIN", "WG-PLAIN", "COOKIE-PLAIN"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << file;
  }
  EXPECT_EQ(secrets.items.at("warp-license-key"), "LIC-PLAIN");
  EXPECT_EQ(secrets.items.at("warp2-wireguard-config"), "WG-PLAIN");
  EXPECT_EQ(secrets.items.at("client_session_cookie"), "COOKIE-PLAIN");
  EXPECT_NE(file.find("acc-1"), std::string::npos);  // account ids stay in the file
  EXPECT_NE(file.find("1400"), std::string::npos);

  tk::VirtualClock clock;
  tk::state::Container c({sharedPreferencesProvider.overrideWithValue(store.get())}, clock);
  EXPECT_EQ(c.read(ConfigOptions::warpLicenseKey), "LIC-PLAIN");
  EXPECT_EQ(c.read(ConfigOptions::warp2WireguardConfig), "WG-PLAIN");

  auto logs = core::testing::recordLogs();
  for (const auto* p : {&ConfigOptions::warp2LicenseKey, &ConfigOptions::warpAccessToken,
                        &ConfigOptions::warpWireguardConfig}) {
    ASSERT_TRUE(c.notifier(*p).update("NEW-SECRET-" + c.notifier(*p).key()));
  }
  EXPECT_EQ(secrets.items.at("warp2s-license-key"), "NEW-SECRET-warp2s-license-key");
  EXPECT_EQ(readFile(home.path() / core::preferences::kPreferencesFileName).find("NEW-SECRET"),
            std::string::npos);
  for (const auto& line : logs->texts())
    EXPECT_EQ(line.find("NEW-SECRET"), std::string::npos) << line;
}

TEST(ConfigOptions, RepositoryHandsOutTheCurrentDocumentOrAFailure) {
  Options o;
  auto c = o.container();
  auto repository = c->read(configOptionRepositoryProvider);
  c->notifier(ConfigOptions::mtu).update(1280);
  std::optional<core::model::Either<SingboxConfigOption>> result;
  repository->getFullSingboxConfigOption()().then(
      [&](core::model::Either<SingboxConfigOption> r) { result = std::move(r); });
  tk::drainMainLoop();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ((*result)->mtu, 1280);

  ConfigOptionRepository failing(
      []() -> SingboxConfigOption { throw std::runtime_error("broken"); });
  result.reset();
  failing.getFullSingboxConfigOption()().then(
      [&](core::model::Either<SingboxConfigOption> r) { result = std::move(r); });
  tk::drainMainLoop();
  ASSERT_TRUE(result && !result->has_value());
  auto* failure = dynamic_cast<const ConfigOptionUnexpectedFailure*>(result->error().get());
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->toString().starts_with("ConfigOptionFailure.unexpected(error: broken"));
}

TEST(ConfigOptions, ExperimentalFlagTurnsTheLegacyFragmentOff) {
  Options o;
  ASSERT_TRUE(o.store->setBool("enable-tls-fragment", true));
  auto c = o.container();
  auto sub = c->listen(ConfigOptions::hasExperimentalFeatures, [](const bool*, const bool&) {});
  EXPECT_FALSE(c->read(ConfigOptions::hasExperimentalFeatures));
  o.clock.advance(0ms);
  EXPECT_FALSE(c->read(ConfigOptions::enableTlsFragment));
  EXPECT_EQ(o.store->getBool("enable-tls-fragment"), false);

  c->notifier(ConfigOptions::bypassLan).update(true);
  EXPECT_TRUE(c->read(ConfigOptions::hasExperimentalFeatures));
}

}  // namespace
}  // namespace app::features::config_option
